// Folder objects at work for a test: the files-controller harness (scratch
// folders, the disk I/O and sync threads), a core host that allows every
// path, a discovery that records what the folder asks of it, and recorders
// of the folder's core-listener events and history records. The device id
// of the process is set per test and put back afterwards.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "crypto/FolderKey.h"
#include "files/SyncFileEntry.h"
#include "foundation/FoundationSettings.h"
#include "foundation/strfmt.h"
#include "runtime/CoreLock.h"
#include "runtime/FolderPaths.h"
#include "runtime/ListenerRegistry.h"
#include "runtime/SyncCoreListener.h"
#include "sync/FolderDiscovery.h"
#include "sync/FolderHistory.h"
#include "sync/FolderHost.h"
#include "sync/PeerID.h"
#include "sync/SyncFolder.h"
#include "sync/SyncPeer.h"
#include "tests/common/fs_support.h"
#include "tests/files/controller_support.h"

namespace foldertest {

// Allows every path unless it starts with `refused`; the core's pause and
// stop as set.
class TestHost : public FolderHost {
 public:
  TestHost() { SetFolderHost(this); }
  ~TestHost() override { SetFolderHost(nullptr); }
  bool CheckFolderPathPolicy(const char* path, int32_t, qstring* resolved) const override {
    if (resolved) *resolved = ResolveRealPath(path);
    return refused.empty() || std::string(path).rfind(refused, 0) != 0;
  }
  int32_t CheckNewFolder(const char*, const FolderKey*, int32_t, const SyncFolder*, bool) override { return 0; }
  bool IsPathOfOtherFolder(const qstring&, const SyncFolder*) override { return false; }
  bool IsGloballyPaused() const override { return paused; }
  bool IsGloballyStopped() const override { return stopped; }
  const qstring& GetDeviceName() const override { return name; }
  void OnPeerClockDifference(int64_t remote_time) override { clock_reports.push_back(remote_time); }
  void OnExternalPortSeen(uint16_t port) override { seen_ports.push_back(port); }

  qstring name = "test device";
  std::string refused;
  bool paused = false;
  bool stopped = false;
  std::vector<int64_t> clock_reports;
  std::vector<uint16_t> seen_ports;
};

// What a folder asked of its discovery, as texts: "add <first id byte>@<address>",
// "request <first id byte>" and "remove <first id byte>". Requests are never
// opened.
class RecordingDiscovery : public FolderDiscovery {
 public:
  static std::vector<std::string>& Calls() {
    static std::vector<std::string> calls;
    return calls;
  }
  void AddPeer(const PeerID& peer, const SockAddr& address) override {
    Calls().push_back(string_fmt("add %02x@%A", peer.data()[0], address).c_str());
  }
  void AddEndpoint(const SockAddr&) override {}
  SyncTcpReq* CreateRequest(std::weak_ptr<SyncTcpReqCallback>, const std::shared_ptr<SyncPeer>& peer) override {
    Calls().push_back(string_fmt("request %02x", peer->GetId().data()[0]).c_str());
    return nullptr;
  }
  void RemovePeer(const PeerID& peer) override { Calls().push_back(string_fmt("remove %02x", peer.data()[0]).c_str()); }
  static std::unique_ptr<FolderDiscovery> Make(const FolderDiscoveryRequest&) {
    return std::make_unique<RecordingDiscovery>();
  }
};

// A folder's core events as texts, in order: "tree", "file+ a.txt",
// "file~ a.txt", "file- a.txt", "remote+ a.txt", "remote~ a.txt",
// "remote- a.txt", "mtime a.txt", "found", "lost", "sync-error",
// "permission", "busy", "idle", "received a.txt", "renamed a.txt".
class EventLog : public SyncCoreListener {
 public:
  void OnLocalTreeChanged(SyncFolder*) override { Add("tree"); }
  void OnLocalFileAdded(const char* path, SyncFolder*) override { Add(std::string("file+ ") + path); }
  void OnLocalFileChanged(const char* path, SyncFolder*) override { Add(std::string("file~ ") + path); }
  void OnLocalFileRemoved(const char* path, SyncFolder*) override { Add(std::string("file- ") + path); }
  void OnRemoteFileAdded(SyncFileEntry* e, SyncFolder*, const PeerID&) override { Add("remote+ " + Path(e)); }
  void OnRemoteFileChanged(SyncFileEntry* e, SyncFolder*, const PeerID&) override { Add("remote~ " + Path(e)); }
  void OnRemoteFileRemoved(SyncFileEntry* e, SyncFolder*, const PeerID&) override { Add("remote- " + Path(e)); }
  void OnInvalidModificationTime(SyncFileEntry* e, SyncFolder*) override { Add("mtime " + Path(e)); }
  void OnPeerFound(SyncFolder*, SyncPeer*) override { Add("found"); }
  void OnPeerLost(SyncFolder*, SyncPeer*) override { Add("lost"); }
  void OnPeerFolderSyncError(SyncFolder*, SyncPeer*) override { Add("sync-error"); }
  void OnSyncFolderPermissionChanged(SyncFolder*) override { Add("permission"); }
  void OnSyncFolderBusyBegin(SyncFolder*) override { Add("busy"); }
  void OnSyncFolderBusyEnd(SyncFolder*) override { Add("idle"); }
  void OnFileDownloadCompleted(SyncFileEntry* e, SyncFolder*) override { Add("received " + Path(e)); }
  void OnFileRenamedLocally(SyncFileEntry* e, SyncFolder*) override { Add("renamed " + Path(e)); }

  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> g(mutex_);
    std::vector<std::string> out;
    out.swap(events_);
    return out;
  }
  int Count(const std::string& event) {
    std::lock_guard<std::mutex> g(mutex_);
    int n = 0;
    for (const std::string& e : events_) n += e == event;
    return n;
  }

 private:
  static std::string Path(SyncFileEntry* e) { return e ? std::string(e->GetLogicalPath().c_str()) : "-"; }
  void Add(const std::string& event) {
    std::lock_guard<std::mutex> g(mutex_);
    events_.push_back(event);
  }
  std::mutex mutex_;
  std::vector<std::string> events_;
};

// The folder's history records as texts: "name <name>", "rename <path>",
// "remote <path>", "removed <path>", "finished".
class HistoryLog : public FolderHistory {
 public:
  HistoryLog() { SetFolderHistory(this); }
  ~HistoryLog() override { SetFolderHistory(nullptr); }
  void PeerNamed(const PeerID&, const char* name) override { records.push_back(std::string("name ") + name); }
  void LocalRename(SyncFolder&, const SyncFileEntry& e, const char*) override {
    records.push_back(std::string("rename ") + e.GetLogicalPath().c_str());
  }
  void RemoteChange(SyncFolder&, const SyncFileEntry& e, bool removed) override {
    records.push_back(std::string(removed ? "removed " : "remote ") + e.GetLogicalPath().c_str());
  }
  void SyncFinished(SyncFolder&, const SyncPeer&) override { records.push_back("finished"); }
  std::vector<std::string> records;
};

// A device id whose bytes are all `b`.
inline PeerID Id(uint8_t b) {
  uint8_t bytes[PeerID::kSize];
  memset(bytes, b, sizeof bytes);
  return PeerID(bytes);
}

// Sets the process's device id for the scope.
class OwnId {
 public:
  explicit OwnId(const PeerID& id) {
    foundation_settings::peer_id(saved_.data());
    Set(id);
  }
  ~OwnId() { foundation_settings::set_peer_id(saved_.data()); }
  void Set(const PeerID& id) { foundation_settings::set_peer_id(id.data()); }

 private:
  PeerID saved_;
};

// The harness with a host, a recording discovery and a listener registry
// whose recorder every new folder copies.
class FolderFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings::ResetForTest();
    RecordingDiscovery::Calls().clear();
    SetFolderDiscoveryMaker(RecordingDiscovery::Make);
    listeners.Add(&events, "events");
    h.Start();
  }
  void TearDown() override {
    SetFolderDiscoveryMaker(nullptr);
    Settings::ResetForTest();
  }

  std::string Dir(const std::string& name) {
    std::string p = h.dir / name;
    mkdir(p.c_str(), 0755);
    return p;
  }

  std::unique_ptr<SyncFolder> New(const std::string& path, std::shared_ptr<FolderKey> key,
                                  SyncFolder::InitOptions options = {}) {
    auto f = std::make_unique<SyncFolder>();
    Init(*f, path, std::move(key), options);
    return f;
  }
  void Init(SyncFolder& f, const std::string& path, std::shared_ptr<FolderKey> key,
            SyncFolder::InitOptions options = {}) {
    CoreLock lock;
    f.Init(qstring(path.c_str()), qstring(path.c_str()), std::move(key), listeners, options);
  }

  controller_test::Harness h;
  TestHost host;
  EventLog events;
  ListenerRegistry<SyncCoreListener> listeners;
};

}  // namespace foldertest
