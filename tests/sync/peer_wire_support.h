// The fixture of the peer wire tests: transfers of small files in a folder
// on disk (disk I/O thread, the process's sync thread), and a scripted
// remote device that the test writes and reads as raw bytes, reached over a
// plain loopback connection or as a channel of a tunnel whose far end the
// test plays record by record. The network loop turns on the test's thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/Thread.h"
#include "sync/PeerID.h"
#include "sync/PeerWireConnection.h"
#include "sync/SyncPeer.h"
#include "sync/TunnelConnection.h"
#include "tests/common/temp_dir.h"
#include "tests/sync/lookup_folder.h"
#include "tests/transfer/torrent_fakes.h"
#include "transfer/TorrentFile.h"

namespace wiretest {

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
// its channel (tunnel); what arrives is collected in `in`.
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

// Plays the far end of a tunnel: records on one end of a socket pair.
class TunnelRemote : public Remote {
 public:
  TunnelRemote(int fd, uint32_t channel) : fd_(fd), channel_(channel) {}
  ~TunnelRemote() override;
  void Send(const std::string& bytes) override;
  void Pump() override;
  // A control record (1 open, 2 accept, 4 close) for the channel.
  void Control(uint8_t type);
  void set_channel(uint32_t c) { channel_ = c; }
  uint32_t channel() const { return channel_; }
  // Records of other types the tunnel sent, by type.
  std::map<int, int> controls;
  // The channel the tunnel opened last (an open record's id).
  uint32_t opened = 0;

 private:
  int fd_;
  uint32_t channel_;
  std::string raw_;
};

class PeerWireTest : public ::testing::Test {
 protected:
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
  TorrentFile* Make(const FakeEntry& entry, bool with_metadata = true,
                    std::shared_ptr<FolderKey> key = nullptr);
  // Downloading: started without the file, state DOWNLOAD.
  TorrentFile* Downloading(const std::string& content, uint64_t piece_length,
                           std::shared_ptr<FolderKey> key = nullptr);
  // Seeding: the file on disk and recorded as downloaded, state SEED.
  TorrentFile* Seeding(const std::string& content, uint64_t piece_length,
                       std::shared_ptr<FolderKey> key = nullptr);
  // A transfer of a file of `count` pieces whose bytes exist nowhere: its
  // metadata made of invented piece hashes (large metadata and bitfields
  // without the data). Without metadata it is started and waits for it.
  TorrentFile* Unbacked(uint64_t count, uint64_t piece_length, bool with_metadata);
  // A transfer without metadata waiting for it, started.
  TorrentFile* WithoutMetadata(const std::string& content, uint64_t piece_length);
  // The folder's record of a device (found by the incoming look-up).
  std::shared_ptr<SyncPeer> Record(uint8_t tag);

  // An outgoing connection of the transfer to a plain remote that accepts
  // it here; the remote reads the handshake unless `read_handshake` is off.
  PeerWireConnection* ConnectPlain(TorrentFile* t, std::unique_ptr<PlainRemote>* remote,
                                   std::shared_ptr<SyncPeer> record = nullptr,
                                   std::unique_ptr<EncryptHandler> handler = nullptr);
  // Answers a connection's handshake and reads up to its bitfield: the
  // remote's handshake (with `reserved`), then its extension handshake
  // (`ext`, empty: none) and bitfield message (`bits`, empty: none).
  // Returns the connection's extension handshake body.
  std::string Answer(TorrentFile* t, Remote* remote, const std::string& ext, const std::string& bits,
                     const std::string& reserved = std::string(8, '\0'));

  // A tunnel on a socket pair (this device's end) whose far end the test
  // plays: folder `key`, remote device `remote_id`.
  TunnelConnection* OpenTunnel(std::shared_ptr<FolderKey> key, const PeerID& remote_id,
                               bool opened_here = true);
  // The far end opens a channel of the tunnel; the remote of that channel.
  std::unique_ptr<TunnelRemote> OpenChannelFromFar(uint32_t channel);
  // An outgoing connection of the transfer through the tunnel; the far end
  // accepts the channel.
  PeerWireConnection* ConnectTunnelled(TorrentFile* t, std::unique_ptr<TunnelRemote>* remote,
                                       std::shared_ptr<SyncPeer> record = nullptr);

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
  std::map<std::string, std::shared_ptr<SyncPeer>> records_;
  std::vector<std::shared_ptr<TestController>> controllers_;
  // The folder of the fixture's key among the running folders, answering
  // with the records Record made.
  std::unique_ptr<LookUpFolder> folder_;
  // The bitfield message Answer saw, and the connection of the channel the
  // far end opened last.
  WireMessage sent_bits_;
  PeerWireConnection* last_channel_ = nullptr;
  // Run collects disk completions and ticks the listed transfers (a second
  // tick when the loop had one); tests that drive time themselves turn
  // these off.
  bool collect_disk_ = true;
  bool tick_transfers_ = true;
  TunnelConnection* tunnel_ = nullptr;
  int tunnel_far_ = -1;
  PeerID own_;
  PeerID remote_id_;
  Thread disk_;
  uint64_t asserts_before_ = 0;
  int listen_fd_ = -1;
  int files_ = 0;
};

}  // namespace wiretest
