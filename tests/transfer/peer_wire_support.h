// The fixture of the peer wire tests: transfers of small files in a folder
// on disk (disk I/O thread, the process's sync thread), the devices' handles
// (which record what the wire tells the folder), and a scripted remote
// device that the test writes and reads as raw bytes over a plain loopback
// connection. The network loop turns on the test's thread. The sync layer's
// tests extend it with channels of a tunnel (tests/sync/tunnel_wire_support.h).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Thread.h"
#include "tests/common/log_capture.h"
#include "tests/common/temp_dir.h"
#include "tests/transfer/torrent_fakes.h"
#include "transfer/PeerWireConnection.h"
#include "transfer/TorrentFile.h"
#include "transfer/WirePeer.h"

namespace wiretest {

// Writes every byte to the socket (bounded by 10 s of real time).
void SendAll(int fd, const std::string& bytes);
// Big-endian 32-bit number as 4 bytes.
std::string U32(uint64_t v);
// One peer wire message: length, id, payload.
std::string Msg(uint8_t id, const std::string& payload = "");
// Message 20 with the extension id and its body.
std::string Ext(uint8_t ext, const std::string& body);
// Request, cancel, reject and the like: piece, begin, length.
std::string Triple(uint8_t id, uint64_t piece, uint64_t begin, uint64_t length);
// The 68-byte handshake record (reserved bytes as given).
std::string Handshake(const uint8_t* info_hash, const uint8_t* peer_id,
                      const std::string& reserved = std::string(8, '\0'));
// The part of the log line of a closing connection that names `reason`.
inline std::string Reason(const std::string& reason) { return "disconnect - reason: \"" + reason + "\""; }

// One message taken off the stream the connection sent.
struct WireMessage {
  bool keep_alive = false;
  uint8_t id = 0;
  std::string payload;
  uint32_t U(size_t at) const;  // a 32-bit number of the payload
};

// The far device. Bytes go out as they are (plain) or in data records of
// its channel (a tunnel's, in the sync layer's tests); what arrives is
// collected in `in`.
class Remote {
 public:
  // Every live remote is pumped by the fixture's loop.
  Remote();
  virtual ~Remote();
  Remote(const Remote&) = delete;
  Remote& operator=(const Remote&) = delete;
  virtual void Send(const std::string& bytes) = 0;
  // Reads what is there without waiting.
  virtual void Pump() = 0;
  // The connection ended (plain: end of stream; tunnel: close record).
  bool closed = false;
  std::string in;

  // Takes the 68-byte handshake off `in` (false when fewer are there).
  bool TakeHandshake(std::string* record);
  // Takes one message off `in` (false when none is whole).
  bool Take(WireMessage* m);
  // Every message whole in `in`, keep-alives included.
  std::vector<WireMessage> TakeAll();
};

class PlainRemote : public Remote {
 public:
  explicit PlainRemote(int fd) : fd_(fd) {}
  ~PlainRemote() override;
  void Send(const std::string& bytes) override;
  void Pump() override;
  void Close();

 private:
  int fd_;
};

// A device as the folder would hand it to the wire: its id, a name, a rate
// meter, and what the wire told it, as texts: "pieces HAVE/COUNT" (with
// " bits" when a bitfield came along) and "closed REASON" ("!" before the
// reason when it is a failure), and "served" when the last connection it
// opened to a transfer holding the whole file ended.
class FakeWirePeer : public WirePeer {
 public:
  explicit FakeWirePeer(const uint8_t id[20]) { memcpy(id_, id, sizeof id_); }
  const uint8_t* WireId() const override { return id_; }
  qstring GetDisplayName() const override { return "test device"; }
  PeerRate& rate() override { return rate_; }
  void TouchDataSent() override { sent_touches++; }
  void TouchDataRecv() override { received_touches++; }
  void OnPieces(const TorrentFile&, int64_t have_count, int64_t piece_count, const uint8_t* bits) override;
  void OnDisconnected(const TorrentFile&, bool error, const char* reason) override;
  void OnServedAndIdle(const TorrentFile&) override { told.push_back("served"); }

  std::vector<std::string> told;
  int sent_touches = 0;
  int received_touches = 0;

 private:
  uint8_t id_[20];
  PeerRate rate_;
};

class PeerWireTest : public ::testing::Test {
 protected:
  ~PeerWireTest() override = default;
  void SetUp() override;
  void TearDown() override;

  // Turns the loop (collecting disk completions, pumping the remotes)
  // until `done` holds; false after `limit_ms` of real time.
  bool Run(const std::function<bool()>& done, int64_t limit_ms = 10000);
  void Turns(int n);

  // An entry of `content` in pieces of `piece_length` (the metadata built
  // under `key`, default the fixture's).
  FakeEntry Entry(const std::string& content, uint64_t piece_length, const std::string& rel = "file.bin",
                  const FolderKey* key = nullptr);
  // A listed transfer of the entry: with metadata or without, not started.
  TorrentFile* Make(const FakeEntry& entry, bool with_metadata = true, std::shared_ptr<FolderKey> key = nullptr);
  // Downloading: started without the file, state DOWNLOAD.
  TorrentFile* Downloading(const std::string& content, uint64_t piece_length, std::shared_ptr<FolderKey> key = nullptr);
  // Seeding: the file on disk and recorded as downloaded, state SEED.
  TorrentFile* Seeding(const std::string& content, uint64_t piece_length, std::shared_ptr<FolderKey> key = nullptr);
  // A transfer of a file of `count` pieces whose bytes exist nowhere: its
  // metadata made of invented piece hashes (large metadata and bitfields
  // without the data). Without metadata it is started and waits for it.
  TorrentFile* Unbacked(uint64_t count, uint64_t piece_length, bool with_metadata);
  // A transfer without metadata waiting for it, started.
  TorrentFile* WithoutMetadata(const std::string& content, uint64_t piece_length);
  // The handle of the device whose id ends in `tag` (one per tag; the
  // incoming look-up of the sync layer's tests finds it).
  std::shared_ptr<WirePeer> Record(uint8_t tag);
  // Makes a device handle; the sync layer's tests make the folder's records.
  virtual std::shared_ptr<WirePeer> MakeRecord(const uint8_t id[20]);

  // An outgoing connection of the transfer to a plain remote that accepts
  // it here; the remote reads the handshake unless `read_handshake` is off.
  PeerWireConnection* ConnectPlain(TorrentFile* t, std::unique_ptr<PlainRemote>* remote,
                                   std::shared_ptr<WirePeer> record = nullptr,
                                   std::unique_ptr<EncryptHandler> handler = nullptr);
  // Answers a connection's handshake and reads up to its bitfield: the
  // remote's handshake (with `reserved`), then its extension handshake
  // (`ext`, empty: none) and bitfield message (`bits`, empty: none).
  // Returns the connection's extension handshake body.
  std::string Answer(TorrentFile* t, Remote* remote, const std::string& ext, const std::string& bits,
                     const std::string& reserved = std::string(8, '\0'));

  // A channel the far end opened, accepted here on a plain loopback
  // connection as a tunnel's channel would be (transport `transport`): its
  // handshake is looked up among the transfers the session lists and the
  // devices Record made. The connection is in `last_channel_`.
  std::unique_ptr<PlainRemote> AcceptPlain(int32_t transport = kTransportTunnel);
  static void LookUpAtOnce(PeerWireConnection& c);
  // Ends what carries connections besides plain sockets (the sync layer's
  // tunnels), under the network lock, before the transfers go.
  virtual void EndCarriers() {}

  // One handshake case with the seeding transfer `t`: the remote of `c`
  // (an outgoing connection, or an accepted channel when `incoming`) sends
  // `first` in place of its handshake. With a `reason` the connection must
  // end with it (an accepted one without a word); else the handshakes
  // complete and the messages flow (the extension handshake, then "have
  // all"), after which the connection is closed. `log` captures the case.
  void PlayHandshake(TorrentFile* t, PeerWireConnection* c, Remote* remote, bool incoming, const std::string& first,
                     const char* reason, LogCapture& log);

  static std::string Bytes(uint64_t size, uint32_t seed);
  // The connection with this remote's address, if it still lives (null
  // after it was destroyed).
  bool Alive(PeerWireConnection* c) const;
  void Track(PeerWireConnection* c) { connections_.push_back(c); }

  TempDir dir_;
  std::shared_ptr<FolderKey> key_;
  std::shared_ptr<TestController> controller_;
  BuiltMetadata metadata_;
  std::vector<TorrentFile*> made_;
  std::vector<std::unique_ptr<FakeEntry>> entries_;
  std::vector<PeerWireConnection*> connections_;
  std::map<std::string, std::shared_ptr<WirePeer>> records_;
  std::vector<std::shared_ptr<TestController>> controllers_;
  // The bitfield message Answer saw, and the connection of the channel the
  // far end opened last (AcceptPlain, or a tunnel's).
  WireMessage sent_bits_;
  PeerWireConnection* last_channel_ = nullptr;
  // Run collects disk completions and ticks the listed transfers (a second
  // tick when the loop had one); tests that drive time themselves turn
  // these off.
  bool collect_disk_ = true;
  bool tick_transfers_ = true;
  // This device's id and the scripted remote's.
  struct DeviceId {
    uint8_t bytes[20] = {};
    const uint8_t* data() const { return bytes; }
  };
  DeviceId own_;
  DeviceId remote_id_;
  Thread disk_;
  uint64_t asserts_before_ = 0;
  int listen_fd_ = -1;
  int files_ = 0;
};

}  // namespace wiretest
