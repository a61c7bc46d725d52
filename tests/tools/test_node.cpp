// A test node: one device in one process (the device id, the socket table
// and the network thread are process-wide, so tests that need two devices
// run two of these). It runs the network and sync threads, binds the peer
// port (TCP and UDP on one number), runs one discovery per folder key with
// the known hosts of its arguments, and ticks them once a second (or when
// told, with --manual-clock). It prints what happens and takes commands,
// one line each; at "quit" or the end of its input every thread it started
// stops and is joined.
//
//   test_node --key KEY [--key KEY2 ...] [--port N] [--bind IP] [--id HEX]
//             [--host IP:PORT ...] [--peer HEX@IP:PORT ...] [--multicast]
//             [--bind-interface NAME] [--manual-clock] [--zrt] [--zrt2] [--ipv6]
//             [--managed FILE [--refuse USER ...]] [--relay IP:PORT]
//             [--socks5 IP:PORT] [--md DIR [--name NAME]]
//
// --managed adds a managed folder from FILE (a bencoded dictionary of DER
// forms: "root_cert", "access_cert" and the access certificate's
// "access_key"); its stand-in access list admits every user but those named
// by --refuse (a user id is the name padded with zero bytes to 32).
//
// With --relay the folders' configuration names that relay server for every
// pair of devices, so that discovery tries a tunnel through it.
//
// With --zrt2 it connects over zRT2 as well; with --ipv6 the IPv6 UDP
// manager exists and is bound to [::1] on the same port ("host [::1]:PORT"
// then pings and connects over IPv6).
// With --socks5 the IPv4 UDP manager sends and receives through that SOCKS5
// proxy's UDP relay (pings and zRT2 alike); the command "socks5" prints
// "socks5 ready=R relay=ADDR" (R: 1 once the association is up).
// With --zrt the node also connects over zRT on the peer port's datagrams
// and, when it stops, lets its zRT connections end before it closes them.
// "SYNCFEATURES=HEX" in the environment sets the debug features mask (0x4
// switches TCP off for discovery).
//
// With --md the node also runs a master folder controller over DIR (no
// sync manager; see node_master.h for its commands "identity", "link",
// "apply", "md" and "receive"); its hand-over of the master key finds the
// other node through the known hosts of --host and "host".
//
// It can also serve one file and fetch one file over the peer wire,
// through the tunnel to the first peer found.
//
// Printed: "ready port=P id=HEX", "found HEX ADDR transport=T tunnel=ID
// local=PORT over=K" (K: the transport the tunnel runs over), "serving
// INFOHASH FILEHASH SIZE", "fetching", "transfer
// held=N pieces=M failures=F state=S seconds=T cpu=C" (C: the process's CPU
// seconds so far),
// "lost HEX", "conn error HEX CODE" (a tunnel's connection failed in its
// encryption, CODE its status: 2 when the far end refused this device's
// certificate), "request M", "reply M" ("found", "request" and "reply" are
// followed by "user HEX" lines naming the remote user of a managed folder), "ticked N", "peer ..." lines ending in
// "peers end", "best HEX tunnel=ID port=P local=L tunnels=N inflight=K" lines
// ending in "best end", "sockets N", "bench KIND BYTES SECONDS", "bye".
// Commands: "tick [N]", "send M", "peers", "best", "sockets", "add KEY",
// "host IP:PORT", "peer HEX@IP:PORT",
// "bench tunnel|direct|zrt|zrt2 MIB", "zrt2" (the IPv4 manager's paced
// thread: "zrt2 wakeups=W sent=S cpu=C", C its CPU seconds), "zrt" (the zRT datagrams sent and received
// so far, and the process's CPU seconds: "zrt sent=N received=M cpu=C"), "serve PATH PIECE_LENGTH",
// "fetch PATH SIZE PIECE_LENGTH INFOHASH FILEHASH", "transfer", "quit".
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "crypto/FolderKey.h"
#include "crypto/FolderKeyRegistry.h"
#include "crypto/ManagedFolderKey.h"
#include "crypto/SyncPacket.h"
#include "foundation/Clock.h"
#include "foundation/DebugOptions.h"
#include "foundation/FoundationSettings.h"
#include "foundation/MemLog.h"
#include "foundation/Thread.h"
#include "foundation/bencoding.h"
#include "foundation/hashes.h"
#include "foundation/strfmt.h"
#include "net/DnsResolver.h"
#include "net/NetworkConfig.h"
#include "net/NetworkThread.h"
#include "net/UDPSocketManager.h"
#include "net/ZRT2Transport.h"
#include "net/ZRTTransport.h"
#include "net/network.h"
#include "runtime/SyncMessageThread.h"
#include "runtime/settings.h"
#include "sync/DiscoveryPeer.h"
#include "sync/FileSyncBroadcastSocket.h"
#include "sync/KnownHosts.h"
#include "sync/RelayConnection.h"
#include "sync/SyncDiscovery.h"
#include "sync/SyncPeer.h"
#include "sync/SyncTcpReq.h"
#include "sync/TunnelConnection.h"
#include "tests/common/hex.h"
#include "tests/sync/lookup_folder.h"
#include "tests/tools/node_master.h"
#include "tests/transfer/torrent_fakes.h"
#include "transfer/BlockCache.h"
#include "transfer/PeerListenConnection.h"
#include "transfer/PeerWireConnection.h"
#include "transfer/TorrentSession.h"
#include "transfer/diskio.h"

namespace {

std::mutex g_out;

template <typename... A>
void say(const char* fmt, const A&... args) {
  qstring line = string_fmt(fmt, args...);
  std::lock_guard<std::mutex> g(g_out);
  fprintf(stdout, "%s\n", line.c_str());
  fflush(stdout);
}

// Work for the sync thread (runs with the core lock held).
class Job : public SyncThreadMessage {
 public:
  explicit Job(std::function<void()> fn) : fn_(std::move(fn)) {}
  void Execute() override { fn_(); }

 private:
  std::function<void()> fn_;
};
void on_sync_thread(std::function<void()> fn) { SyncMessageThread::PostMessage(new Job(std::move(fn))); }

// The remote user of a managed folder's connection, as a line of its own.
void say_user(const Vector<uint8_t>& user) {
  if (!user.empty()) say("user %s", testhex::hex(user.begin(), size_t(user.size())).c_str());
}

std::string text_of(BencEntity& message, const char* key) {
  size_t n = 0;
  const char* p = message.is_dict() ? message.get_bytes(key, &n) : nullptr;
  return p ? std::string(p, n) : std::string();
}

BencEntity make_message(const char* m) {
  BencEntity d;
  d.init_dict();
  d.set_string("m", m);
  return d;
}

constexpr size_t kBenchMessage = 65536;
constexpr int64_t kBenchWindow = 256;  // messages in flight (16 MiB)
constexpr int64_t kBenchAckEvery = 16;

// The requests other devices open to this one (through tunnels): printed
// and answered; a benchmark's data is counted and acknowledged.
class Served : public SyncTcpReqCallback {
 public:
  void OnRequest(SyncTcpReq* r, BencEntity& message) override {
    if (message.type() == BENC_NONE) return;
    std::string m = text_of(message, "m");
    if (m == "data") {
      size_t n = 0;
      message.get_bytes("d", &n);
      bytes_[r] += static_cast<int64_t>(n);
      if (++count_[r] % kBenchAckEvery == 0) {
        BencEntity ack = make_message("ack");
        ack.set_int64("n", count_[r]);
        r->SendMessage(ack);
      }
      return;
    }
    if (m == "bench") return;  // opens a benchmark's channel
    if (m == "done") {
      BencEntity done = make_message("done");
      done.set_int64("n", bytes_[r]);
      r->SendMessage(done);
      bytes_.erase(r);
      count_.erase(r);
      return;
    }
    say("request %s", m.c_str());
    say_user(r->GetRemoteUserId());
    r->SendMessage(make_message(("re:" + m).c_str()));
  }

 private:
  std::map<SyncTcpReq*, int64_t> bytes_;
  std::map<SyncTcpReq*, int64_t> count_;
};

// A request this node opened: its answers are printed.
class Asking : public SyncTcpReqCallback {
 public:
  void OnRequest(SyncTcpReq* r, BencEntity& message) override {
    if (message.type() == BENC_NONE) {
      say("reply end");
      return;
    }
    say("reply %s", text_of(message, "m").c_str());
    say_user(r->GetRemoteUserId());
    r->Shutdown();
  }
};

// One transfer of `total` bytes in 64 KiB messages, a window at a time.
class Bench : public SyncTcpReqCallback, public std::enable_shared_from_this<Bench> {
 public:
  Bench(std::string kind, int64_t messages) : kind_(std::move(kind)), messages_(messages) {
    blob_.assign(kBenchMessage, 'b');
    for (size_t i = 0; i < blob_.size(); i++) blob_[i] = static_cast<char>(i * 131 + i / 251);
  }
  void Start(SyncTcpReq* r) {
    request_ = r;
    // Both ways compare the same bytes: no compression on either.
    r->SetRemoteVersion(0);
    // An accepted channel takes only a short first message (the one that
    // routes it to its folder): a 64 KiB data message cannot open it.
    r->SendMessage(make_message("bench"));
    started_ = get_microseconds64();
    Fill();
  }
  void OnRequest(SyncTcpReq* r, BencEntity& message) override {
    if (message.type() == BENC_NONE) {
      if (!finished_) say("bench %s failed", kind_.c_str());
      return;
    }
    std::string m = text_of(message, "m");
    if (m == "ack") {
      acked_ = message.get_int64("n");
      Fill();
    } else if (m == "done") {
      finished_ = true;
      double seconds = static_cast<double>(get_microseconds64() - started_) / 1e6;
      say("bench %s %Ld %s", kind_.c_str(), message.get_int64("n"), std::to_string(seconds).c_str());
      r->Shutdown();
    }
  }

 private:
  void Fill() {
    while (sent_ < messages_ && sent_ - acked_ < kBenchWindow) {
      BencEntity data = make_message("data");
      data.set_string("d", blob_.data(), static_cast<int64_t>(blob_.size()));
      request_->SendMessage(data);
      sent_++;
    }
    if (sent_ == messages_ && !done_sent_) {
      done_sent_ = true;
      request_->SendMessage(make_message("done"));
    }
  }

  std::string kind_;
  int64_t messages_;
  std::string blob_;
  SyncTcpReq* request_ = nullptr;
  uint64_t started_ = 0;
  int64_t sent_ = 0;
  int64_t acked_ = 0;
  bool done_sent_ = false;
  bool finished_ = false;
};

// One folder: its key, its discovery and the peers it reported.
class Folder : public SyncDiscoveryCallback {
 public:
  Folder(std::shared_ptr<FolderKey> key, std::shared_ptr<Served> served)
      : key_(std::move(key)), served_(std::move(served)) {
    discovery_ = std::make_unique<SyncDiscovery>(key_, this, served_, &settings_);
  }
  ~Folder() override {
    // The discovery tells the folder of every peer it releases.
    discovery_.reset();
  }

  void OnPeerFound(const PeerID& id, const SockAddr& address, int32_t transport, bool direct, uint32_t version,
                   const Vector<uint8_t>& user_id) override {
    std::shared_ptr<SyncPeer>& peer = peers_[id];
    if (!peer) peer = std::make_shared<SyncPeer>(id, 0);
    peer->SetAddress(address, static_cast<TransportKind>(transport), direct, version, user_id);
    // The tunnel's own end shows which connection it is.
    int local = 0, over = -1;
    {
      NetworkLock lock;
      if (TunnelConnection* t = TunnelConnection::FindById(address.scope)) {
        local = t->get_local_addr().port;
        over = t->transport_kind();
      }
    }
    say("found %s %A transport=%d tunnel=%u local=%d over=%d", id.ToHex().c_str(), address, transport, address.scope,
        local, over);
    say_user(user_id);
  }
  void OnPeerLost(const PeerID& id) override {
    auto it = peers_.find(id);
    if (it != peers_.end()) it->second->ClearAddress();
    say("lost %s", id.ToHex().c_str());
  }
  void OnPeerConnError(const PeerID& id, int32_t code) override { say("conn error %s %d", id.ToHex().c_str(), code); }

  std::shared_ptr<SyncPeer> Find(const PeerID& id) const {
    auto it = peers_.find(id);
    return it == peers_.end() ? nullptr : it->second;
  }
  std::shared_ptr<SyncPeer> FirstPeer() const {
    for (const auto& [id, peer] : peers_)
      if (peer->HasAddress()) return peer;
    return nullptr;
  }
  SyncDiscovery& discovery() { return *discovery_; }
  KnownHosts& hosts() { return hosts_; }
  const std::shared_ptr<FolderKey>& key() const { return key_; }

 private:
  std::shared_ptr<FolderKey> key_;
  std::shared_ptr<Served> served_;
  DiscoverySettings settings_;
  KnownHosts hosts_;
  std::unique_ptr<SyncDiscovery> discovery_;
  std::map<PeerID, std::shared_ptr<SyncPeer>> peers_;
};

struct Options {
  std::vector<std::string> keys;
  std::vector<std::string> hosts;
  std::vector<std::string> peers;    // HEX@IP:PORT
  std::vector<std::string> refused;  // users a managed folder's list refuses
  uint16_t port = 0;
  uint32_t bind_ip = 0x7F000001;
  std::string id;
  std::string bind_interface;
  bool multicast = false;
  bool manual_clock = false;
  bool zrt = false;
  bool zrt2 = false;
  bool ipv6 = false;
  std::string relay;   // IP:PORT
  std::string socks5;  // IP:PORT of a SOCKS5 proxy
  std::string md_dir;  // the master folder controller's directory
  std::string name = "node";
};

// A folder configuration that names one relay server for every pair.
class FixedRelay : public DiscoveryConfig {
 public:
  explicit FixedRelay(const SockAddr& relay) : relay_(relay) {}
  SockAddr ChooseRelay(const PeerID&, const PeerID&) override { return relay_; }

 private:
  SockAddr relay_;
};

// A key argument naming a managed folder's file.
constexpr char kManagedPrefix[] = "managed:";

// The managed folder's access list: every chain but a refused user's.
class StandInAccessList : public FolderAccessCheck {
 public:
  explicit StandInAccessList(const std::vector<std::string>& refused) {
    for (const std::string& name : refused) {
      std::string id(32, '\0');
      id.replace(0, std::min<size_t>(name.size(), 32), name.substr(0, 32));
      refused_.push_back(id);
    }
  }
  bool CheckCertificatesChain(const CertificateChain& chain) const override {
    if (chain.empty()) return false;
    const Vector<uint8_t>& cn = chain.back()->GetSubjectCN();
    std::string user(reinterpret_cast<const char*>(cn.begin()), size_t(cn.size()));
    return std::find(refused_.begin(), refused_.end(), user) == refused_.end();
  }

 private:
  std::vector<std::string> refused_;
};

// The managed key of FILE, or null.
std::shared_ptr<FolderKey> load_managed_key(const std::string& path, const std::vector<std::string>& refused) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  BencEntity saved;
  if (!saved.parse(text.data(), text.data() + text.size())) return nullptr;
  auto key = std::make_shared<ManagedFolderKey>();
  size_t n = 0;
  const char* der = saved.get_bytes("access_key", &n);
  if (!key->LoadCertificates(saved) || !der) return nullptr;
  key->SetAccessPrivateKey(std::make_shared<RSAPrivateKey>(reinterpret_cast<const uint8_t*>(der), n));
  key->SetACL(std::make_shared<StandInAccessList>(refused));
  return key;
}

bool parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--multicast") {
      o->multicast = true;
    } else if (a == "--manual-clock") {
      o->manual_clock = true;
    } else if (a == "--zrt") {
      o->zrt = true;
    } else if (a == "--zrt2") {
      o->zrt2 = true;
    } else if (a == "--ipv6") {
      o->ipv6 = true;
    } else if (!(v = value())) {
      return false;
    } else if (a == "--key") {
      o->keys.push_back(v);
    } else if (a == "--managed") {
      o->keys.push_back(std::string(kManagedPrefix) + v);
    } else if (a == "--refuse") {
      o->refused.push_back(v);
    } else if (a == "--host") {
      o->hosts.push_back(v);
    } else if (a == "--peer") {
      o->peers.push_back(v);
    } else if (a == "--port") {
      o->port = static_cast<uint16_t>(atoi(v));
    } else if (a == "--bind") {
      bool ok = false;
      SockAddr s = SockAddr::parse(v, &ok);
      if (!ok || !s.is_v4()) return false;
      o->bind_ip = s.get_ip4();
    } else if (a == "--id") {
      o->id = v;
    } else if (a == "--bind-interface") {
      o->bind_interface = v;
    } else if (a == "--relay") {
      o->relay = v;
    } else if (a == "--md") {
      o->md_dir = v;
    } else if (a == "--name") {
      o->name = v;
    } else if (a == "--socks5") {
      bool ok = false;
      if (!SockAddr::parse(v, &ok).is_v4() || !ok) return false;
      o->socks5 = v;
    } else {
      return false;
    }
  }
  return !o->keys.empty() || !o->md_dir.empty();
}

bool from_hex(const std::string& text, uint8_t* out, size_t n) {
  const std::vector<uint8_t> bytes = testhex::bytes(text);
  if (text.size() != 2 * n || bytes.size() != n) return false;
  memcpy(out, bytes.data(), n);
  return true;
}

// A file this node serves or fetches: a transfer of its own, outside any
// folder's files, with a controller that only collects what it is told.
struct Transfer {
  TorrentFile* torrent = nullptr;
  std::shared_ptr<TestController> controller;
  uint64_t started_us = 0;
  uint64_t finished_us = 0;
};

FakeEntry file_entry(const std::string& path, uint64_t size, uint64_t piece_length) {
  FakeEntry e;
  size_t slash = path.rfind('/');
  e.root = slash == std::string::npos ? "." : path.substr(0, slash);
  e.rel = slash == std::string::npos ? path : path.substr(slash + 1);
  e.size = size;
  e.pieces = (size + piece_length - 1) / piece_length;
  return e;
}

// The node's state, touched on the sync thread only.
struct Node {
  Options options;
  std::shared_ptr<Served> served = std::make_shared<Served>();
  std::vector<std::unique_ptr<Folder>> folders;
  std::vector<std::shared_ptr<SyncTcpReqCallback>> users;  // keep requests' users alive
  std::unique_ptr<FakeClock> clock;
  PeerListenConnection* listener = nullptr;
  std::vector<Transfer> transfers;
  // The folders as the running folders list them (after `folders`: they
  // leave the list first).
  std::vector<std::unique_ptr<LookUpFolder>> running;
  std::unique_ptr<node::MasterNode> master;

  // The hand-over of the master key takes the default known hosts.
  void AddDefaultHost(const std::string& h) {
    qstring& hosts = g_settings.folder_defaults_known_hosts;
    if (!hosts.empty()) hosts += ",";
    hosts += h.c_str();
  }
  void AddHost(Folder& folder, const std::string& h) {
    size_t colon = h.rfind(':');
    if (colon == std::string::npos) return;
    folder.hosts().AddHost(h.substr(0, colon).c_str(), atoi(h.c_str() + colon + 1));
    folder.hosts().SetEnabled(true);
  }
  void AddPeer(Folder& folder, const std::string& p) {
    size_t at = p.find('@');
    if (at == std::string::npos) return;
    PeerID peer;
    peer.FromString(p.substr(0, at).c_str());
    folder.discovery().AddPeer(peer, SockAddr::parse(p.substr(at + 1).c_str()));
  }

  void AddFolder(const std::string& text) {
    std::shared_ptr<FolderKey> key = text.rfind(kManagedPrefix, 0) == 0
                                         ? load_managed_key(text.substr(strlen(kManagedPrefix)), options.refused)
                                         : CreateUnmanagedFolderKey(text.c_str());
    if (!key) {
      say("bad key");
      return;
    }
    auto folder = std::make_unique<Folder>(key, served);
    // Incoming peer wire connections find the folder's records of devices.
    Folder* raw = folder.get();
    running.push_back(std::make_unique<LookUpFolder>(key, [raw](const PeerID& id) { return raw->Find(id); }));
    for (const std::string& h : options.hosts) AddHost(*folder, h);
    if (!options.relay.empty())
      folder->discovery().set_config(std::make_unique<FixedRelay>(SockAddr::parse(options.relay.c_str())));
    // Stored peers: devices the folder knew, with their last address.
    for (const std::string& p : options.peers) AddPeer(*folder, p);
    folders.push_back(std::move(folder));
  }

  // One second of the core: known hosts to discovery, then every discovery.
  void Second() {
    if (options.multicast) SyncDiscovery::SetupMulticastMembership();
    for (auto& f : folders) f->hosts().Tick(f->discovery());
    if (master) master->SecondsTick();
    SyncDiscovery::TickAll();
  }

  void Send(const std::string& m) {
    std::shared_ptr<SyncPeer> peer = folders[0]->FirstPeer();
    if (!peer) {
      say("reply nobody");
      return;
    }
    auto asking = std::make_shared<Asking>();
    users.push_back(asking);
    SyncTcpReq* r = folders[0]->discovery().CreateRequest(asking, peer);
    r->SendMessage(make_message(m.c_str()));
  }

  void StartBench(const std::string& kind, int64_t mib) {
    std::shared_ptr<SyncPeer> peer = folders[0]->FirstPeer();
    if (!peer || options.hosts.empty()) {
      say("bench %s failed", kind.c_str());
      return;
    }
    auto bench = std::make_shared<Bench>(kind, mib * 1048576 / static_cast<int64_t>(kBenchMessage));
    users.push_back(bench);
    SyncTcpReq* r;
    if (kind == "tunnel") {
      r = folders[0]->discovery().CreateRequest(bench, peer);
    } else {
      // The same device straight over TCP (or zRT), with the folder handshake.
      r = SyncTcpReq::CreateForDevice(bench, folders[0]->key(), peer->GetId(), 0);
      r->Connect(SockAddr::parse(options.hosts[0].c_str()), kind == "zrt"    ? kTransportZrt
                                                            : kind == "zrt2" ? kTransportZrt2
                                                                             : kTransportTcp);
    }
    bench->Start(r);
  }

  // Seeds the file at `path` for the first folder: its metadata is built
  // here, and the info hash and file hash printed for the fetching node.
  void Serve(const std::string& path, uint64_t piece_length) {
    std::ifstream in(path, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (content.empty() || piece_length < TorrentFile::kMinPieceLength) {
      say("serve failed");
      return;
    }
    const std::shared_ptr<FolderKey>& key = folders[0]->key();
    BuiltMetadata built =
        BuildMetadata(reinterpret_cast<const uint8_t*>(content.data()), content.size(), piece_length, key.get());
    FakeEntry e = file_entry(path, content.size(), piece_length);
    memcpy(e.file_hash, built.file_hash, 20);
    SHA1Hasher h;
    h.update(built.file_hash, 20);
    h.update(e.rel.data(), e.rel.size());
    memcpy(e.info_hash, h.finish(), 20);
    e.downloaded = true;
    e.have = e.pieces;
    e.RecordOwnFile();
    Transfer x;
    x.controller = std::make_shared<TestController>(key);
    x.torrent = new TorrentFile;
    x.torrent->Init(e.Clone(), x.controller);
    NetworkLock lock;
    TorrentSession::Instance()->AddTorrentFile(x.torrent);
    if (!x.torrent->LoadStoredMetadata(built.buffer.begin(), static_cast<size_t>(built.buffer.size()))) {
      say("serve failed");
      return;
    }
    x.torrent->Start();
    transfers.push_back(x);
    say("serving %s %s %Lu", testhex::hex(e.info_hash, 20).c_str(), testhex::hex(e.file_hash, 20).c_str(),
        static_cast<uint64_t>(content.size()));
  }

  // Fetches a file the first peer serves: the transfer starts without
  // metadata (it comes from the peer) and connects through the tunnel.
  void Fetch(const std::string& path, uint64_t size, uint64_t piece_length, const std::string& info_hash,
             const std::string& file_hash) {
    std::shared_ptr<SyncPeer> peer = folders[0]->FirstPeer();
    FakeEntry e = file_entry(path, size, piece_length);
    if (!peer || !from_hex(info_hash, e.info_hash, 20) || !from_hex(file_hash, e.file_hash, 20)) {
      say("fetch failed");
      return;
    }
    Transfer x;
    x.controller = std::make_shared<TestController>(folders[0]->key());
    x.torrent = new TorrentFile;
    x.torrent->Init(e.Clone(), x.controller);
    x.started_us = get_microseconds64();
    NetworkLock lock;
    TorrentSession::Instance()->AddTorrentFile(x.torrent);
    x.torrent->InitWithoutMetadata();
    x.torrent->Start();
    PeerTarget target;
    target.record = peer;
    memcpy(target.id, peer->GetId().data(), 20);
    target.address = peer->GetAddress();
    target.transport = peer->GetTransport();
    x.torrent->ConnectToPeer(target, folders[0]->key());
    transfers.push_back(x);
    say("fetching");
  }

  // The state of the last transfer.
  void ReportTransfer() {
    if (transfers.empty()) {
      say("transfer none");
      return;
    }
    Transfer& x = transfers.back();
    NetworkLock lock;
    TorrentFile* t = x.torrent;
    const bool whole = t->piece_count() && t->held_count() == t->piece_count();
    if (whole && !x.finished_us) x.finished_us = get_microseconds64();
    const uint64_t end = x.finished_us ? x.finished_us : get_microseconds64();
    rusage use = {};
    getrusage(RUSAGE_SELF, &use);
    const double cpu = static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
                       static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
    say("transfer held=%Lu pieces=%Lu failures=%Lu state=%s seconds=%s cpu=%s", t->held_count(), t->piece_count(),
        t->hash_failures(), TorrentFile::StateName(t->state()),
        std::to_string(static_cast<double>(end - x.started_us) / 1e6).c_str(), std::to_string(cpu).c_str());
  }

  // Every transfer leaves the session (network thread turns meanwhile).
  void RemoveTransfers() {
    {
      NetworkLock lock;
      for (Transfer& x : transfers) x.torrent->Remove();
    }
    for (int i = 0; i < 1000; i++) {
      bool left = false;
      for (Transfer& x : transfers) {
        x.controller->Take();
        NetworkLock lock;
        left = left || TorrentSession::Instance()->Contains(x.torrent);
      }
      if (!left) break;
      usleep(10000);
    }
    transfers.clear();
  }

  void ListPeers() {
    for (auto& f : folders) {
      NetworkLock lock;
      for (const auto& p : f->discovery().peers()) {
        uint32_t pings = 0;
        for (const auto& e : p->endpoints()) pings += e->pings_received;
        say("peer %s endpoints=%d pings=%u tunnels=%d", p->id().ToHex().c_str(),
            static_cast<int>(p->endpoints().size()), pings, static_cast<int>(p->tunnels().size()));
      }
    }
    say("peers end");
  }

  // The best tunnel of every peer that has one, and the tries still in
  // flight (a test waits for them to settle).
  void ListBest() {
    NetworkLock lock;
    for (auto& f : folders) {
      for (const auto& p : f->discovery().peers()) {
        int inflight = 0;
        for (const auto& e : p->endpoints())
          for (const auto& [transport, attempt] : e->attempts) inflight += attempt.request.get() != nullptr;
        const std::vector<TunnelConnection*>& tunnels = p->tunnels();
        if (tunnels.empty()) continue;
        TunnelConnection* t = tunnels.front();
        say("best %s tunnel=%u port=%d local=%d tunnels=%d inflight=%d", p->id().ToHex().c_str(), t->id(),
            int{t->remote().port}, int{t->get_local_addr().port}, static_cast<int>(tunnels.size()), inflight);
      }
    }
    say("best end");
  }
};

Node* g_node = nullptr;

// Datagrams of the UDP manager and the multicast sockets that carry the
// packet magic go to discovery on the sync thread.
bool on_datagram(const SockAddr& from, const uint8_t* bytes, size_t length) {
  if (CheckPacketMagic(bytes, length) != 1) return false;
  std::string copy(reinterpret_cast<const char*>(bytes), length);
  on_sync_thread([copy, from] {
    BencEntity packet;
    if (ParsePacket(copy.data(), copy.size(), &packet) && packet.is_dict()) SyncDiscovery::DispatchPacket(packet, from);
  });
  return true;
}

void on_network_second(void*) {
  on_sync_thread([] {
    if (g_node) g_node->Second();
  });
}

}  // namespace

int main(int argc, char** argv) {
  Node node;
  if (!parse(argc, argv, &node.options)) {
    fprintf(stderr,
            "usage: test_node --key KEY [--key KEY ...] [--port N] [--bind IP] [--id HEX]\n"
            "                 [--host IP:PORT ...] [--peer HEX@IP:PORT ...] [--multicast]\n"
            "                 [--bind-interface NAME] [--manual-clock]\n");
    return 2;
  }
  PeerID id;
  if (node.options.id.empty())
    id.Generate();
  else
    id.FromString(node.options.id.c_str());
  foundation_settings::set_peer_id(id.data());
  // QV_NODE_LOG=DIR: every log line, debug ones included, is kept in
  // memory and written to a file there at the end.
  const char* log_dir = getenv("QV_NODE_LOG");
  std::vector<char> log_ring;
  if (log_dir) {
    log_ring.assign(64 << 20, '\0');
    DebugLogging.store(true);
    mem_log_init(log_ring.data(), log_ring.size());
  }
  // "SYNCFEATURES" switches transports off as in the daemon.
  if (const char* features = getenv("SYNCFEATURES")) {
    DebugOptions::create();
    DebugOptions::get()->set_features_mask(static_cast<uint32_t>(strtoul(features, nullptr, 16)));
  }
  // The settings a device starts with that this one relies on.
  g_settings.net_allow_lan_connections = true;
  g_settings.net_disable_incoming_ipv6 = !node.options.ipv6;
  if (node.options.manual_clock) node.clock = std::make_unique<FakeClock>();

  // Work handed over from other threads wakes the network thread, as the
  // daemon's wiring has it.
  set_network_waker(network_wake_loop);
  Thread network_thread(network_stop_request);
  if (!network_start_thread(&network_thread)) return 1;
  {
    NetworkConfig c = network_get_config();
    c.bind_interface = node.options.bind_interface.c_str();
    network_set_config(c);
  }
  transport_register(kTransportTcp, SyncTcpReq::TcpTransport());
  transport_register(kTransportTunnel, TunnelConnection::Transport());
  transport_register(kTransportRelay, RelayConnection::Transport());
  if (node.options.zrt) transport_register(kTransportZrt, SyncTcpReq::ZrtTransport());
  if (node.options.zrt2) transport_register(kTransportZrt2, SyncTcpReq::Zrt2Transport());
  // An accepted handshake finds its folder among the node's folders.
  folder_key_registry::SetLookup(&SyncDiscovery::FindFolderKey);
  // The transfers: disk jobs and the session's turn on the network thread
  // (incoming devices are looked up among the running folders).
  g_settings.max_torrent_metadata_size = 16;
  Thread disk_thread;
  if (!DiskIO::Start(&disk_thread)) return 1;
  CreateGlobalBlockCache();
  network_set_turn_callback(
      [](bool second, uint32_t elapsed_ms) { TorrentSession::Instance()->Tick(second, elapsed_ms); });
  network_set_busy_query([] { return TorrentSession::Instance()->HasTransfers(); });
  UdpDispatchHooks hooks;
  hooks.packet = on_datagram;
  udp_set_dispatch_hooks(hooks);
  uint16_t port = 0;
  {
    NetworkLock lock;
    node.listener = new PeerListenConnection;
    SockAddr at = SockAddr::from_ip4(node.options.bind_ip, node.options.port);
    int err = node.listener->bind(at);
    port = static_cast<uint16_t>(node.listener->get_port());
    if (!err) err = udp_manager_v4()->bind(SockAddr::from_ip4(node.options.bind_ip, port));
    if (!err && udp_manager_v6()) {
      SockAddr v6 = SockAddr::parse("::1");
      v6.port = port;
      err = udp_manager_v6()->bind(v6);
    }
    if (!err && !node.options.socks5.empty()) {
      // Datagrams through the proxy's UDP relay from now on.
      SockAddr proxy = SockAddr::parse(node.options.socks5.c_str());
      NetworkConfig c = network_config();
      c.proxy_type = kProxySocks5;
      c.proxy_host = string_fmt("%I", proxy.get_ip4());
      c.proxy_port = proxy.port;
      c.proxy_auth = false;
      network_set_config(c);
      udp_manager_v4()->set_socks_proxy(network_config());
    }
    if (err) {
      fprintf(stderr, "test_node: cannot bind %s:%d (%d)\n", string_fmt("%I", node.options.bind_ip).c_str(),
              int{node.options.port}, err);
      port = 0;
    }
  }

  Thread sync_thread;
  SyncMessageThread* sync = SyncMessageThread::Instance();
  bool ok = port != 0 && sync->Start(&sync_thread);
  if (ok) {
    on_sync_thread([&] {
      if (node.options.multicast) SyncDiscovery::SetupMulticastMembership();
      for (const std::string& k : node.options.keys) node.AddFolder(k);
      for (const std::string& h : node.options.hosts) node.AddDefaultHost(h);
      if (!node.options.md_dir.empty())
        node.master = std::make_unique<node::MasterNode>(node.options.md_dir, id, node.options.name,
                                                         [](const std::string& l) { say("%s", l.c_str()); });
      g_node = &node;
      say("ready port=%d id=%s", int{port}, id.ToHex().c_str());
    });
    if (!node.options.manual_clock) network_add_tick_callback(on_network_second, nullptr);

    char line[4096];
    while (fgets(line, sizeof line, stdin)) {
      std::string cmd(line);
      while (!cmd.empty() && (cmd.back() == '\n' || cmd.back() == '\r')) cmd.pop_back();
      if (cmd == "quit") break;
      std::string word = cmd.substr(0, cmd.find(' '));
      std::string rest = cmd.size() > word.size() ? cmd.substr(word.size() + 1) : "";
      if (word == "tick") {
        int n = rest.empty() ? 1 : atoi(rest.c_str());
        on_sync_thread([&node, n] {
          for (int i = 0; i < n; i++) {
            if (node.clock) node.clock->advance_seconds(1);
            node.Second();
          }
          say("ticked %d", n);
        });
      } else if (word == "send") {
        on_sync_thread([&node, rest] { node.Send(rest); });
      } else if (word == "peers") {
        on_sync_thread([&node] { node.ListPeers(); });
      } else if (word == "best") {
        on_sync_thread([&node] { node.ListBest(); });
      } else if (word == "sockets") {
        on_sync_thread([] { say("sockets %d", static_cast<int>(MulticastSocketCount())); });
      } else if (word == "host" || word == "peer") {
        // A known host or a stored peer for every folder.
        on_sync_thread([&node, word, rest] {
          if (word == "host") {
            node.options.hosts.push_back(rest);
            node.AddDefaultHost(rest);
          }
          for (auto& f : node.folders) word == "host" ? node.AddHost(*f, rest) : node.AddPeer(*f, rest);
          say("added %s", rest.c_str());
        });
      } else if (word == "add") {
        on_sync_thread([&node, rest] {
          node.AddFolder(rest);
          say("added %s", rest.c_str());
        });
      } else if (word == "bench") {
        std::string kind = rest.substr(0, rest.find(' '));
        int64_t mib = atoll(rest.c_str() + kind.size());
        on_sync_thread([&node, kind, mib] { node.StartBench(kind, mib); });
      } else if (word == "serve") {
        std::string path = rest.substr(0, rest.find(' '));
        uint64_t piece_length = strtoull(rest.c_str() + path.size(), nullptr, 10);
        on_sync_thread([&node, path, piece_length] { node.Serve(path, piece_length); });
      } else if (word == "fetch") {
        char path[1024] = {}, info[64] = {}, file[64] = {};
        unsigned long long size = 0, piece_length = 0;
        if (sscanf(rest.c_str(), "%1023s %llu %llu %63s %63s", path, &size, &piece_length, info, file) != 5) {
          say("fetch failed");
          continue;
        }
        std::string p = path, i = info, f = file;
        on_sync_thread([&node, p, size, piece_length, i, f] { node.Fetch(p, size, piece_length, i, f); });
      } else if (word == "socks5") {
        SockAddr relay;
        bool ready = false;
        {
          NetworkLock lock;
          ready = udp_manager_v4()->relay_ready(&relay);
        }
        say("socks5 ready=%d relay=%A", int{ready}, relay);
      } else if (word == "zrt2") {
        // The IPv4 manager's paced thread so far, and its own CPU seconds.
        UDPSocketManager* m = udp_manager_v4();
        double cpu = 0;
        clockid_t clock_id;
        timespec ts{};
        if (m && m->paced().running() && pthread_getcpuclockid(m->paced().thread_handle(), &clock_id) == 0 &&
            clock_gettime(clock_id, &ts) == 0)
          cpu = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
        say("zrt2 wakeups=%Ld sent=%Ld cpu=%s", m ? static_cast<int64_t>(m->paced().wakeups()) : 0,
            m ? static_cast<int64_t>(m->paced().sent()) : 0, std::to_string(cpu).c_str());
      } else if (word == "zrt") {
        // What a settings save would add to the "zrt_raw_*" rows.
        on_sync_thread([] {
          zrt_transport_add_counters_to_settings();
          rusage use = {};
          getrusage(RUSAGE_SELF, &use);
          const double cpu = static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
                             static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
          say("zrt sent=%Ld received=%Ld cpu=%s",
              g_settings.zrt_raw_send_em + g_settings.zrt_raw_send_sm + g_settings.zrt_raw_send_md +
                  g_settings.zrt_raw_send_bg + g_settings.zrt_raw_send_hg,
              g_settings.zrt_raw_recv_em + g_settings.zrt_raw_recv_sm + g_settings.zrt_raw_recv_md +
                  g_settings.zrt_raw_recv_bg + g_settings.zrt_raw_recv_hg,
              std::to_string(cpu).c_str());
        });
      } else if (word == "identity" || word == "link" || word == "apply" || word == "md" || word == "receive") {
        on_sync_thread([&node, word, rest] {
          if (!node.master || !node.master->Command(word, rest)) say("unknown %s", word.c_str());
        });
      } else if (word == "transfer") {
        on_sync_thread([&node] { node.ReportTransfer(); });
      } else if (!word.empty()) {
        say("unknown %s", word.c_str());
      }
    }
    network_remove_tick_callback(on_network_second, nullptr);
    // The folders go on the sync thread: their discoveries release every
    // peer and tunnel there.
    std::promise<void> done;
    on_sync_thread([&] {
      node.RemoveTransfers();
      g_node = nullptr;
      node.master.reset();
      node.folders.clear();
      node.users.clear();
      done.set_value();
    });
    done.get_future().wait();
    // The zRT connections, closed on the network thread now, send their
    // ends while the UDP port is still open (a second at most).
    for (int i = 0; node.options.zrt && i < 100 && zrt_transport_busy(); i++) usleep(10000);
    for (int i = 0; node.options.zrt2 && i < 100 && zrt2_transport_busy(); i++) usleep(10000);
  }
  sync->Stop(&sync_thread);
  {
    NetworkLock lock;
    delete node.listener;
  }
  CloseMulticastSockets();
  udp_managers_set_closing();
  udp_managers_close();
  network_join_thread(&network_thread);
  DiskIO::Stop(&disk_thread);
  dns_stop();
  node.clock.reset();
  if (log_dir) {
    mem_log_detach();
    std::string text(log_ring.begin(), log_ring.end());
    text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
    std::ofstream(std::string(log_dir) + "/node-" + id.ToHex() + ".log") << text;
  }
  say("bye");
  return ok ? 0 : 1;
}
