// The peer wire fixture (see peer_wire_support.h).
#include "tests/transfer/peer_wire_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>

#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "foundation/FoundationSettings.h"
#include "foundation/qvlog.h"
#include "net/NetworkThread.h"
#include "net/kevhandler.h"
#include "net/network.h"
#include "platform/SocketOps.h"
#include "runtime/SettingsRecords.h"
#include "tests/runtime/sync_thread_support.h"
#include "transfer/BlockCache.h"
#include "transfer/TorrentSession.h"
#include "transfer/diskio.h"

namespace wiretest {

namespace {

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

// Each send that returns 0 or -1, such as EAGAIN on a full nonblocking socket, is simply retried
// until the deadline; bytes still unsent after 10 s are left unsent and the caller is not told.
void SendAll(int fd, const std::string& bytes) {
  size_t at = 0;
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (at < bytes.size() && std::chrono::steady_clock::now() < limit) {
    ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n > 0) at += static_cast<size_t>(n);
  }
}

// Most significant byte first; bits above 32 are dropped. For example, 0x01020304 gives 01 02 03
// 04, and 0x100000001 gives 00 00 00 01.
std::string U32(uint64_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; i++) s[static_cast<size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
  return s;
}

std::string Msg(uint8_t id, const std::string& payload) {
  // The length prefix counts the id byte, so Msg(id) with an empty payload is 5 bytes: 00 00 00 01
  // followed by the id.
  return U32(payload.size() + 1) + static_cast<char>(id) + payload;
}

// The extension id is the first payload byte of message 20; Answer sends the extension handshake
// as Ext(0, body).
std::string Ext(uint8_t ext, const std::string& body) { return Msg(20, std::string(1, static_cast<char>(ext)) + body); }

// The payload is three 4-byte numbers (12 bytes), so the whole message is 17 bytes.
std::string Triple(uint8_t id, uint64_t piece, uint64_t begin, uint64_t length) {
  return Msg(id, U32(piece) + U32(begin) + U32(length));
}

// The record is 20 bytes of protocol header, 8 reserved, 20 of info hash and 20 of peer id, 68 in
// all, which is the size TakeHandshake takes. `reserved` is expected to be exactly 8 bytes.
std::string Handshake(const uint8_t* info_hash, const uint8_t* peer_id, const std::string& reserved) {
  // The explicit length 20 keeps the leading length byte and the 19-character name together as one
  // 20-byte header.
  std::string r(
      "\x13"
      "Corvenloft protocol",
      20);
  r += reserved;
  r.append(reinterpret_cast<const char*>(info_hash), 20);
  r.append(reinterpret_cast<const char*>(peer_id), 20);
  return r;
}

uint32_t WireMessage::U(size_t at) const {
  uint32_t v = 0;
  // Reads big-endian and stops at the payload's end, so fewer than 4 remaining bytes give a
  // smaller number. For example, payload 01 02 gives U(0) == 0x0102.
  for (size_t i = 0; i < 4 && at + i < payload.size(); i++) v = v << 8 | static_cast<uint8_t>(payload[at + i]);
  return v;
}

// ---------------------------------------------------------------------------
// Remotes

std::vector<Remote*>& live_remotes() {
  // A function-local registry of every constructed Remote; Run pumps each one on every turn.
  static std::vector<Remote*> remotes;
  return remotes;
}

Remote::Remote() { live_remotes().push_back(this); }

Remote::~Remote() {
  auto& all = live_remotes();
  // Unregisters on destruction so Run never pumps a remote that is gone.
  all.erase(std::remove(all.begin(), all.end(), this), all.end());
}

bool Remote::TakeHandshake(std::string* record) {
  // Waits for all 68 bytes; a partial handshake stays in `in` for a later call.
  if (in.size() < 68) return false;
  *record = in.substr(0, 68);
  in.erase(0, 68);
  return true;
}

bool Remote::Take(WireMessage* m) {
  if (in.size() < 4) return false;
  uint32_t length = 0;
  // Decodes the big-endian length prefix, which excludes the 4 prefix bytes themselves.
  for (int i = 0; i < 4; i++) length = length << 8 | static_cast<uint8_t>(in[static_cast<size_t>(i)]);
  // A message not yet fully arrived is left untouched in `in`.
  if (in.size() < 4 + static_cast<size_t>(length)) return false;
  *m = WireMessage();
  // Length 0 is a keep-alive with no id and no payload.
  if (length == 0) {
    m->keep_alive = true;
  } else {
    m->id = static_cast<uint8_t>(in[4]);
    // The payload excludes the id byte, hence length - 1.
    m->payload = in.substr(5, length - 1);
  }
  // Consumes prefix and body only after the whole message was read out.
  in.erase(0, 4 + static_cast<size_t>(length));
  return true;
}

std::vector<WireMessage> Remote::TakeAll() {
  std::vector<WireMessage> all;
  // One WireMessage is reused for every call, which is safe because Take resets it before filling
  // it.
  WireMessage m;
  while (Take(&m)) all.push_back(m);
  return all;
}

PlainRemote::~PlainRemote() { Close(); }

void PlainRemote::Close() {
  if (fd_ >= 0) close(fd_);
  // Resetting to -1 makes Close idempotent and turns later Send and Pump calls into no-ops.
  fd_ = -1;
}

void PlainRemote::Send(const std::string& bytes) {
  if (fd_ >= 0) SendAll(fd_, bytes);
}

void PlainRemote::Pump() {
  if (fd_ < 0) return;
  char buf[65536];
  for (;;) {
    // Drains without blocking until recv would block, appending everything that arrived.
    ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      in.append(buf, static_cast<size_t>(n));
      continue;
    }
    // A return of 0 (end of stream) or a real error marks the remote closed; EAGAIN, EWOULDBLOCK
    // and EINTR only end this pump.
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) closed = true;
    return;
  }
}

void FakeWirePeer::OnPieces(const TorrentFile&, int64_t have_count, int64_t piece_count, const uint8_t* bits) {
  // For example, 3 of 10 pieces with a bitfield are recorded as "pieces 3/10 bits".
  told.push_back("pieces " + std::to_string(have_count) + "/" + std::to_string(piece_count) + (bits ? " bits" : ""));
}

void FakeWirePeer::OnDisconnected(const TorrentFile&, bool error, const char* reason) {
  // For example, a failure with reason "timeout" is recorded as "closed !timeout".
  told.push_back(std::string("closed ") + (error ? "!" : "") + (reason ? reason : ""));
}

// ---------------------------------------------------------------------------
// Fixture

void PeerWireTest::SetUp() {
  ASSERT_TRUE(dir_.ok());
  // The folder's ".sync" directory must exist before the transfer harness starts in it.
  ASSERT_EQ(mkdir((dir_.path() + "/.sync").c_str(), 0755), 0);
  network_lock_init();
  network_init();
  start_process_sync_thread();
  // Both ids start with 0x10 and differ only in the last byte, as Record builds them; remote_id_
  // is therefore the id of Record(0xB2), the default handle ConnectPlain uses.
  own_.bytes[0] = 0x10;
  own_.bytes[19] = 0xA1;
  foundation_settings::set_peer_id(own_.data());
  remote_id_.bytes[0] = 0x10;
  remote_id_.bytes[19] = 0xB2;
  ASSERT_TRUE(StartTransferHarness(&key_, &controller_, &disk_));
  // Snapshots the failed-assert count so TearDown fails the test if any assert fired during it.
  asserts_before_ = assert_failed_count();
}

void PeerWireTest::TearDown() {
  {
    NetworkLock lock;
    // Tracked connections that live now, found in the socket table: the
    // address of one that ended earlier may hold another kind of socket.
    std::vector<PeerWireConnection*> live;
    // Only addresses that are both in the socket table and tracked by this test are disconnected;
    // a tracked address alone may now belong to another socket.
    for (size_t i = 0; i < socket_table_size(); i++) {
      auto* c = dynamic_cast<PeerWireConnection*>(socket_table_at(i));
      if (c && std::find(connections_.begin(), connections_.end(), c) != connections_.end()) live.push_back(c);
    }
    for (PeerWireConnection* c : live)
      if (Alive(c) && !c->closing()) c->disconnect("test ends", false);
    // Carriers end under the same lock, after their connections and before the transfers are
    // removed.
    EndCarriers();
  }
  // A test may have switched collection off; the waits below need disk completions collected.
  collect_disk_ = true;
  controller_->Take();
  for (auto& c : controllers_) c->Take();
  for (TorrentFile* t : made_) {
    bool listed;
    {
      NetworkLock lock;
      listed = TorrentSession::Instance()->Contains(t);
      // Removal happens under the network lock, and only for transfers the session still lists.
      if (listed) t->Remove();
    }
    if (listed) {
      // A finished download's message to the folder may come late; it holds
      // the storage until it is gone.
      EXPECT_TRUE(Run([&] {
        controller_->Take();
        for (auto& c : controllers_) c->Take();
        return !TorrentSession::Instance()->Contains(t);
      })) << "jobs "
          << t->storage().pending_jobs() << " sockets " << t->bandwidth_channel().ref_count.load();
    }
  }
  // Each round posts a latch message to the sync thread and waits for it.
  for (int i = 0; i < 2; i++) {
    Latch latch;
    SyncMessageThread::PostMessage(new LatchMessage(&latch));
    EXPECT_TRUE(latch.Wait());
  }
  // A few extra loop turns let work queued by the steps above run before the listen socket and
  // disk thread stop.
  Turns(5);
  if (listen_fd_ >= 0) close(listen_fd_);
  DiskIO::Stop(&disk_);
  EXPECT_EQ(assert_failed_count(), asserts_before_);
}

bool PeerWireTest::Run(const std::function<bool()>& done, int64_t limit_ms) {
  network_init();
  NetworkLoopClock clock;
  network_loop_clock_start(&clock);
  auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  bool second = false;
  for (;;) {
    {
      NetworkLock lock;
      // Every step of a turn runs under the network lock, and `done` is checked under it too.
      if (collect_disk_) DiskIO::RunCompletedJobs(DiskIO::NetworkOwnerId());
      if (tick_transfers_)
        for (TorrentFile* t : made_)
          if (TorrentSession::Instance()->Contains(t)) t->Tick(second);
      // Iterates a copy so the loop stays valid if the registry changes during a pump.
      for (Remote* r : std::vector<Remote*>(live_remotes())) r->Pump();
      if (done()) return true;
    }
    // The deadline is checked after `done`, so a condition already met returns true even late.
    if (std::chrono::steady_clock::now() > limit) return false;
    // The turn's result feeds the next round's Tick as `second`.
    second = network_loop_turn(&clock, 1);
  }
}

void PeerWireTest::Turns(int n) {
  int left = n;
  // `done` returns false n times before true. For n = 2 it sees 2, 1, then 0, so the loop turns
  // twice; with n <= 0 Run returns at once.
  Run([&] { return left-- <= 0; });
}

std::string PeerWireTest::Bytes(uint64_t size, uint32_t seed) { return PatternBytes(size, seed); }

void PeerWireTest::PlayHandshake(TorrentFile* t, PeerWireConnection* c, Remote* remote, bool incoming,
                                 const std::string& first, const char* reason, LogCapture& log) {
  std::string mine;
  if (!incoming) {
    // ConnectPlain already waited for the outgoing connection's handshake, so it is taken off
    // before the remote answers.
    ASSERT_TRUE(remote->TakeHandshake(&mine));
  }
  remote->Send(first);
  if (reason) {
    EXPECT_TRUE(Run([&] { return remote->closed; }));
    EXPECT_EQ(log.Count(Reason(reason)), 1);
    // An incoming connection refused at its first bytes says nothing.
    if (incoming) {
      EXPECT_EQ(remote->in, "");
    }
    return;
  }
  if (incoming) {
    // The answer comes after the look-up found file and peer.
    ASSERT_TRUE(Run([&] { return remote->in.size() >= 68; }));
    ASSERT_TRUE(remote->TakeHandshake(&mine));
    // Bytes 28 to 47 of the record are the info hash.
    EXPECT_EQ(mine.substr(28, 20), std::string(reinterpret_cast<const char*>(t->key()), 20));
  }
  std::vector<WireMessage> got;
  ASSERT_TRUE(Run([&] {
    WireMessage m;
    while (remote->Take(&m)) got.push_back(m);
    return got.size() >= 2;
  }));
  // The expected order is the extension handshake (20) first, then the bitfield-type message.
  EXPECT_EQ(got[0].id, 20);
  EXPECT_EQ(got[1].id, 14);  // a seed says "have all"
  EXPECT_TRUE(c->handshake_completed);
  EXPECT_EQ(c->client_name(), "Sync");
  NetworkLock lock;
  c->disconnect("case ends", false);
}

bool PeerWireTest::Alive(PeerWireConnection* c) const {
  NetworkLock lock;
  // Compares addresses only, so a new socket at a freed address counts as alive.
  for (size_t i = 0; i < socket_table_size(); i++)
    if (socket_table_at(i) == static_cast<Socket*>(c)) return true;
  return false;
}

FakeEntry PeerWireTest::Entry(const std::string& content, uint64_t piece_length, const std::string& rel,
                              const FolderKey* key) {
  // metadata_ is overwritten on each call; Make loads metadata_, so an entry must be made by the
  // last Entry call before Make.
  metadata_ = BuildMetadata(reinterpret_cast<const uint8_t*>(content.data()), content.size(), piece_length,
                            key ? key : key_.get());
  // The piece count is rounded up: 10 bytes in pieces of 4 give (10 + 3) / 4 = 3.
  return EntryWithMetadata(dir_.path(), rel, content.size(), (content.size() + piece_length - 1) / piece_length,
                           metadata_);
}

TorrentFile* PeerWireTest::Make(const FakeEntry& entry, bool with_metadata, std::shared_ptr<FolderKey> key) {
  std::shared_ptr<TestController> controller = controller_;
  // A transfer with its own key gets its own controller, kept alive in controllers_ until
  // TearDown.
  if (key) {
    controller = std::make_shared<TestController>(key);
    controllers_.push_back(controller);
  }
  auto* t = new TorrentFile;
  t->Init(entry.Clone(), controller);
  // TearDown removes every transfer in made_ from the session.
  made_.push_back(t);
  NetworkLock lock;
  TorrentSession::Instance()->AddTorrentFile(t);
  if (with_metadata)
    EXPECT_TRUE(t->LoadStoredMetadata(metadata_.buffer.begin(), static_cast<size_t>(metadata_.buffer.size())));
  else
    EXPECT_TRUE(t->InitWithoutMetadata());
  return t;
}

TorrentFile* PeerWireTest::Downloading(const std::string& content, uint64_t piece_length,
                                       std::shared_ptr<FolderKey> key) {
  // The counter gives every file of a test a distinct relative path.
  TorrentFile* t = Make(Entry(content, piece_length, "down" + std::to_string(++files_) + ".bin", key.get()), true, key);
  {
    NetworkLock lock;
    t->Start();
  }
  EXPECT_TRUE(Run([&] { return t->state() == TorrentFile::kDownload; }));
  return t;
}

TorrentFile* PeerWireTest::Seeding(const std::string& content, uint64_t piece_length, std::shared_ptr<FolderKey> key) {
  FakeEntry entry = Entry(content, piece_length, "seed" + std::to_string(++files_) + ".bin", key.get());
  {
    // The scope closes the stream, so the bytes are on disk before the transfer starts.
    std::ofstream out(entry.GetPath().c_str(), std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  // The entry is marked downloaded with every piece held before Make, so the start finds the file
  // complete and seeds.
  entry.downloaded = true;
  entry.have = entry.pieces;
  entry.RecordOwnFile();
  TorrentFile* t = Make(entry, true, key);
  {
    NetworkLock lock;
    t->Start();
  }
  EXPECT_TRUE(Run([&] { return t->state() == TorrentFile::kSeed; }));
  EXPECT_EQ(t->held_count(), t->piece_count());
  return t;
}

TorrentFile* PeerWireTest::Unbacked(uint64_t count, uint64_t piece_length, bool with_metadata) {
  // One 20-byte invented hash per piece; the bytes depend only on their position, so every run
  // builds the same metadata.
  std::vector<uint8_t> hashes(count * 20);
  for (size_t i = 0; i < hashes.size(); i++) hashes[i] = static_cast<uint8_t>(i * 131 + i / 20);
  metadata_ = BuildMetadataFromHashes(hashes, count * piece_length, piece_length, key_.get());
  TorrentFile* t = Make(EntryWithMetadata(dir_.path(), "unbacked" + std::to_string(++files_) + ".bin",
                                          count * piece_length, count, metadata_),
                        with_metadata);
  // This follows Unbacked's header: started only without metadata, so it waits for it.
  if (!with_metadata) {
    NetworkLock lock;
    t->Start();
  }
  return t;
}

TorrentFile* PeerWireTest::WithoutMetadata(const std::string& content, uint64_t piece_length) {
  TorrentFile* t = Make(Entry(content, piece_length, "nometa" + std::to_string(++files_) + ".bin"), false);
  NetworkLock lock;
  t->Start();
  return t;
}

std::shared_ptr<WirePeer> PeerWireTest::Record(uint8_t tag) {
  // The id is 0x10, eighteen zero bytes, then `tag`; the 20 bytes are also the cache key, so one
  // tag always yields the same handle.
  uint8_t id[20] = {0x10};
  id[19] = tag;
  std::string k(reinterpret_cast<const char*>(id), 20);
  auto it = records_.find(k);
  if (it != records_.end()) return it->second;
  std::shared_ptr<WirePeer> record = MakeRecord(id);
  records_[k] = record;
  return record;
}

std::shared_ptr<WirePeer> PeerWireTest::MakeRecord(const uint8_t id[20]) { return std::make_shared<FakeWirePeer>(id); }

PeerWireConnection* PeerWireTest::ConnectPlain(TorrentFile* t, std::unique_ptr<PlainRemote>* remote,
                                               std::shared_ptr<WirePeer> record,
                                               std::unique_ptr<EncryptHandler> handler) {
  // The listen socket is made once per test on port 0, letting the kernel pick a free port that
  // getsockname reads back.
  if (listen_fd_ < 0) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(listen_fd_, 8), 0);
    set_nonblocking(listen_fd_);
  }
  sockaddr_in a = {};
  socklen_t len = sizeof a;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  SockAddr to = SockAddr::from_ip4(0x7F000001, ntohs(a.sin_port));
  PeerWireConnection* c;
  {
    NetworkLock lock;
    c = new PeerWireConnection(kTransportTcp);
    c->AttachToTorrent(t);
    c->SetPeer(record ? record : Record(0xB2));
    c->Connect(to, std::move(handler));
  }
  Track(c);
  int fd = -1;
  // accept is nonblocking, so it is retried on each loop turn until the connection arrives.
  EXPECT_TRUE(Run([&] { return (fd = accept(listen_fd_, nullptr, nullptr)) >= 0; }));
  set_nonblocking(fd);
  *remote = std::make_unique<PlainRemote>(fd);
  // Waits until the connection's 68-byte handshake arrived or the remote saw it close.
  EXPECT_TRUE(Run([&] { return (*remote)->in.size() >= 68 || (*remote)->closed; }));
  return c;
}

std::string PeerWireTest::Answer(TorrentFile* t, Remote* remote, const std::string& ext, const std::string& bits,
                                 const std::string& reserved) {
  std::string mine;
  EXPECT_TRUE(remote->TakeHandshake(&mine));
  EXPECT_EQ(mine.substr(0, 20), std::string("\x13"
                                            "Corvenloft protocol",
                                            20));
  // The 8 reserved bytes must match exactly.
  EXPECT_EQ(mine.substr(20, 8), std::string("\0\0\0\0\0\x10\0\x05", 8));
  EXPECT_EQ(mine.substr(28, 20), std::string(reinterpret_cast<const char*>(t->key()), 20));
  EXPECT_EQ(mine.substr(48, 20), std::string(reinterpret_cast<const char*>(own_.data()), 20));
  // Handshake, optional extension handshake and bitfield go out in a single write.
  remote->Send(Handshake(t->key(), remote_id_.data(), reserved) + (ext.empty() ? "" : Ext(0, ext)) + bits);
  std::vector<WireMessage> got;
  EXPECT_TRUE(Run([&] {
    WireMessage m;
    while (remote->Take(&m)) got.push_back(m);
    return got.size() >= 2 || remote->closed;
  }));
  // If the connection closed before two messages, the result is empty and sent_bits_ keeps its old
  // value.
  if (got.size() < 2) return std::string();
  EXPECT_EQ(got[0].id, 20);
  EXPECT_TRUE(got[1].id == 5 || got[1].id == 14 || got[1].id == 15) << int(got[1].id);
  sent_bits_ = got[1];
  // Drops the extension id byte, returning only the handshake body.
  return got[0].payload.substr(1);
}

namespace {

// LookUpAtOnce is a static route with no fixture pointer, so AcceptPlain stores the fixture here.
PeerWireTest* g_accepting = nullptr;

}  // namespace

void PeerWireTest::LookUpAtOnce(PeerWireConnection& c) {
  TorrentFile* t = TorrentSession::Instance()->FindTorrentFile(c.claimed_info_hash());
  std::shared_ptr<WirePeer> record;
  if (g_accepting) {
    auto it = g_accepting->records_.find(std::string(reinterpret_cast<const char*>(c.claimed_id()), 20));
    if (it != g_accepting->records_.end()) record = it->second;
  }
  // An unknown info hash or an unknown device refuses the channel through
  // start_handshake(nullptr).
  if (!t || !record) {
    c.start_handshake(nullptr);
    return;
  }
  c.SetPeer(record);
  c.start_handshake(t);
}

std::unique_ptr<PlainRemote> PeerWireTest::AcceptPlain(int32_t transport) {
  int fds[2];
  // fds[0] belongs to the connection and fds[1] to the remote.
  EXPECT_EQ(os_socketpair(fds), 0);
  set_nonblocking(fds[1]);
  g_accepting = this;
  // The static routes outlive this call as the connection needs; their look-up resolves at once
  // through LookUpAtOnce.
  static const AcceptedChannelRoutes kRoutes = {nullptr, &PeerWireTest::LookUpAtOnce};
  NetworkLock lock;
  network_count_descriptor(1);
  auto* c = new PeerWireConnection(transport);
  // The bytes come as a carrier hands them on: no encryption to detect.
  c->set_detection_mode(DETECT_UNKNOWN);
  c->attach(fds[0]);
  c->accept_incoming(SockAddr::from_ip4(0x7F000001, 1), kRoutes);
  Track(c);
  last_channel_ = c;
  return std::make_unique<PlainRemote>(fds[1]);
}

}  // namespace wiretest
