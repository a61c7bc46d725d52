// The test node's master folder side (test_node --md DIR): a master folder
// controller over a host of its own, with no sync manager, so that two nodes
// can build and apply device links and hand the master key over through
// discovery and tunnels. Also a bare receiving side of the hand-over under a
// given transfer key (a second device holding a copy of a link). Runs on the
// node's sync thread.
#pragma once

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "foundation/strfmt.h"
#include "identity/MasterFolderController.h"
#include "identity/MasterFolderHost.h"
#include "identity/SyncMasterFolder.h"
#include "identity/SyncTransferSecret.h"
#include "identity/UserIdentity.h"
#include "runtime/CoreLock.h"
#include "runtime/SyncMessageThread.h"
#include "sync/SyncTcpReq.h"

namespace node {

class MasterHost : public MasterFolderHost {
 public:
  MasterHost(std::string dir, const PeerID& id, std::string name)
      : dir_(std::move(dir)), id_(id), name_(std::move(name)) {}
  ~MasterHost() override { DropMaster(); }

  bool IsManagerReady() const override { return true; }
  PeerID GetMyPeerId() const override { return id_; }
  qstring GetDeviceName() const override { return name_.c_str(); }
  void SetDeviceName(const char* name) override { name_ = name; }
  std::shared_ptr<UserIdentity> GetIdentity() const override { return identity_; }
  int32_t SetIdentity(std::shared_ptr<UserIdentity> identity) override {
    identity_ = std::move(identity);
    return 0;
  }
  const std::vector<SyncFolder*>& GetFolders() const override { return folders_; }
  ListenerRegistry<SyncCoreListener>& GlobalListeners() override { return listeners_; }
  int64_t GetUsedBySync() override { return 0; }
  qstring GetFoldersStoragePath() const override { return dir_.c_str(); }
  int32_t GetDefaultSyncLevel() const override { return -1; }
  void SendStatEvent(const char*, const char*) override {}
  void PostToSyncThread(SyncThreadMessage* message) override { SyncMessageThread::PostMessage(message); }
  // The node keeps no folders but its master folder.
  SyncFolder* CreateFolder(const char*, const std::shared_ptr<FolderKey>&, uint32_t, uint64_t,
                           int32_t* error) override {
    *error = 3;
    return nullptr;
  }
  bool RemoveFolderById(uint64_t, bool) override { return false; }
  SyncMasterFolder* AddMasterFolder(const char* key_text, int32_t* error) override {
    const qstring text = key_text && *key_text ? qstring(key_text) : SyncSecret::GenerateMaster();
    std::shared_ptr<FolderKey> key = CreateUnmanagedFolderKey(text.c_str());
    if (!key) {
      *error = 201;
      return nullptr;
    }
    const std::string path = dir_ + "/md-" + std::to_string(++made_);
    std::filesystem::create_directories(path);
    CoreLock lock;
    master_ = std::make_unique<SyncMasterFolder>(this, path.c_str(), key);
    folders_.push_back(master_.get());
    master_->Init();
    *error = 0;
    return master_.get();
  }
  bool RemoveMasterFolder(SyncMasterFolder* master) override {
    if (!master_ || master != master_.get()) return false;
    DropMaster();
    return true;
  }

  void MakeIdentity() { identity_ = std::make_shared<UserIdentity>(name_.c_str()); }

 private:
  void DropMaster() {
    CoreLock lock;
    folders_.clear();
    master_.reset();
  }

  std::string dir_;
  PeerID id_;
  std::string name_;
  std::shared_ptr<UserIdentity> identity_;
  std::vector<SyncFolder*> folders_;
  ListenerRegistry<SyncCoreListener> listeners_;
  std::unique_ptr<SyncMasterFolder> master_;
  int made_ = 0;
};

// A receiving side that only tells what it was handed (never the key).
class BareReceiver : public SyncTransferSecretDelegate {
 public:
  explicit BareReceiver(std::function<void(const std::string&)> say) : say_(std::move(say)) {}
  int32_t OnSecretReceived(SyncTransferSecret*, const qstring&, const qstring& data) override {
    say_(string_fmt("received %s", data.c_str()).c_str());
    return 0;
  }
  void OnTransferError(SyncTransferSecret*, int32_t code) override {
    say_(string_fmt("transfer ended %d", code).c_str());
  }

 private:
  std::function<void(const std::string&)> say_;
};

// The commands: "identity" (a new identity with its master folder),
// "link" (prints "link TEXT"), "apply TEXT" (prints "applied CODE"), "md"
// (prints "md share=HEX|none waiting=W transfer=none|sending|receiving"),
// "receive KEY" (a bare receiving side under that transfer key).
class MasterNode {
 public:
  MasterNode(const std::string& dir, const PeerID& id, const std::string& name,
             std::function<void(const std::string&)> say)
      : host_(dir, id, name), say_(std::move(say)), bare_(say_) {
    controller_.SetHost(&host_);
  }
  ~MasterNode() {
    CoreLock lock;
    receivers_.clear();
    controller_.Shutdown();
  }

  // True when the word was one of these commands.
  bool Command(const std::string& word, const std::string& rest) {
    if (word == "identity") {
      host_.MakeIdentity();
      say_(string_fmt("identity %d", controller_.SetSecret(qstring(), 60, 60)).c_str());
    } else if (word == "link") {
      say_("link " + std::string(controller_.BuildLink().c_str()));
    } else if (word == "apply") {
      say_(string_fmt("applied %d", controller_.ApplyLink(rest.c_str())).c_str());
    } else if (word == "md") {
      Report();
    } else if (word == "receive") {
      std::shared_ptr<SyncTransferSecret> t = SyncTransferSecret::Create(rest.c_str(), &bare_);
      say_(t ? "receiving" : "receive failed");
      if (t) receivers_.push_back(std::move(t));
    } else {
      return false;
    }
    return true;
  }

  void SecondsTick() {
    controller_.SecondsTick();
    for (auto& t : receivers_) t->SecondsTick();
  }

 private:
  void Report() {
    SyncMasterFolder* m = controller_.GetMasterFolder();
    std::string share = "none";
    if (m) share = GetShareIdHex(*m->GetKey()).c_str();
    SyncTransferSecret* t = controller_.GetTransfer();
    const char* transfer = !t ? "none" : t->Sending() ? "sending" : "receiving";
    say_(string_fmt("md share=%s waiting=%d transfer=%s", share.c_str(), int{m && m->IsWaitingIdentity()}, transfer)
             .c_str());
  }

  MasterHost host_;
  std::function<void(const std::string&)> say_;
  BareReceiver bare_;
  MasterFolderController controller_;
  std::vector<std::shared_ptr<SyncTransferSecret>> receivers_;
};

}  // namespace node
