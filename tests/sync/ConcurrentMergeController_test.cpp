// The merge gate of a folder: five merges run, the sixth one's first message
// waits and reaches the folder again when a merge ends, a merge that starts
// changing local state cancels the others and holds back waiting messages
// until it ends, cancelling all empties the gate, and only so many first
// messages wait, each counted as waiting on its request.
#include "sync/ConcurrentMergeController.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Clock.h"
#include "foundation/bencoding.h"
#include "net/network.h"
#include "sync/SyncConnThreadMessage.h"
#include "sync/SyncTcpReq.h"
#include "tests/files/entry_support.h"
#include "tests/sync/merge_support.h"

using namespace merge_test;

namespace {

// The part of a folder that routes a merge's first message through the gate
// and runs merges with responder controllers.
class Folder : public SyncTcpReqCallback {
 public:
  Folder() : tree(qstring(kRoot)), keys(folder_keys()) {
    gate.SetPoster([this](SyncThreadMessage* m) { posted.emplace_back(m); });
  }

  void OnRequest(SyncTcpReq* request, BencEntity& message) override {
    delivered.push_back(request);
    auto it = merges.find(request);
    if (it == merges.end()) {
      if (!gate.CanStart()) {
        gate.Queue(message, request);
        return;
      }
      uint8_t zero[20] = {};
      it = merges.emplace(request, nullptr).first;
      it->second =
          std::make_unique<SyncFolderMergeController>(&tree, false, SyncFolderMergeController::kResponder, keys.rw,
                                                      qstring(kRoot), true, zero, 0x02000000, PeerID(zero));
      gate.Add(request);
    }
    BencEntity reply;
    it->second->ProcessMessage(message, reply, &gate, request);
  }
  // The merge ended on this request.
  void Finish(SyncTcpReq* request) {
    merges.erase(request);
    gate.Remove(request);
  }
  // Runs what the gate released, as the sync thread would.
  void RunPosted() {
    auto run = std::move(posted);
    for (auto& m : run) m->Execute();
  }

  ConcurrentMergeController gate;
  SyncFileEntryTree tree;
  Keys keys;
  std::map<SyncTcpReq*, std::unique_ptr<SyncFolderMergeController>> merges;
  std::vector<std::unique_ptr<SyncThreadMessage>> posted;
  std::vector<SyncTcpReq*> delivered;
};

BencEntity message(const char* m) {
  BencEntity d;
  d.init_dict();
  d.set_string("m", m);
  if (std::string(m) == "files") d.set_list("files");
  if (std::string(m) == "get_root") {
    uint8_t h[20] = {};
    d.set_string("hash", h, 20);
    d.set_int64("time", get_wall_seconds());
  }
  return d;
}

TEST(MergeGate, FiveRunTheRestWaitAndAnExclusiveMergeHoldsThemBack) {
  entry_test::ThisDevice device;
  auto folder = std::make_shared<Folder>();
  std::vector<std::unique_ptr<SyncTcpReq>> requests;
  for (int i = 0; i < 8; i++) {
    requests.push_back(std::make_unique<SyncTcpReq>());
    requests.back()->SetCallback(folder);
  }
  auto req = [&](int i) { return requests[size_t(i)].get(); };
  auto deliver = [&](int i, const char* m) {
    BencEntity d = message(m);
    folder->OnRequest(req(i), d);
  };

  for (int i = 0; i < 6; i++) deliver(i, "get_root");
  EXPECT_EQ(folder->gate.ActiveCount(), 5u);
  EXPECT_EQ(folder->gate.QueuedCount(), 1u);
  EXPECT_EQ(folder->merges.count(req(5)), 0u);

  // A merge ends: the waiting first message reaches the folder again, from
  // its own request, and that merge starts.
  folder->Finish(req(0));
  ASSERT_EQ(folder->posted.size(), 1u);
  folder->delivered.clear();
  folder->RunPosted();
  EXPECT_EQ(folder->delivered, std::vector<SyncTcpReq*>{req(5)});
  EXPECT_EQ(folder->merges.count(req(5)), 1u);
  EXPECT_EQ(folder->gate.ActiveCount(), 5u);
  EXPECT_EQ(req(5)->DeliveredCount(), 1);

  // A sixth waits again; then merge 1 receives entries and runs alone: the
  // other running merges are cancelled.
  deliver(6, "get_root");
  EXPECT_EQ(folder->gate.QueuedCount(), 1u);
  deliver(1, "files");
  EXPECT_EQ(folder->gate.GetExclusive(), req(1));
  EXPECT_EQ(folder->gate.ActiveCount(), 1u);
  for (int i : {2, 3, 4, 5}) EXPECT_EQ(req(i)->LockCallback(), nullptr) << i;
  EXPECT_NE(req(1)->LockCallback(), nullptr);
  EXPECT_FALSE(folder->gate.CanStart());

  // Cancelled merges end; nothing is released while the exclusive one runs.
  for (int i : {2, 3, 4, 5}) folder->Finish(req(i));
  EXPECT_TRUE(folder->posted.empty());
  deliver(7, "get_root");
  EXPECT_EQ(folder->gate.QueuedCount(), 2u);

  // It ends: one waiting message per ended merge, oldest first.
  folder->Finish(req(1));
  EXPECT_EQ(folder->gate.GetExclusive(), nullptr);
  folder->delivered.clear();
  folder->RunPosted();
  EXPECT_EQ(folder->delivered, std::vector<SyncTcpReq*>{req(6)});
  EXPECT_EQ(folder->gate.QueuedCount(), 1u);

  folder->gate.CancelAll();
  EXPECT_EQ(folder->gate.ActiveCount(), 0u);
  EXPECT_EQ(folder->gate.QueuedCount(), 0u);
  EXPECT_EQ(req(6)->LockCallback(), nullptr);
  EXPECT_EQ(req(7)->LockCallback(), nullptr);
}

// Past kMaxQueued waiting first messages the gate refuses the next (the
// folder then gives the request up). A waiting message counts on its
// request until the gate lets it go, released or cancelled.
TEST(MergeGate, OnlySoManyFirstMessagesWait) {
  entry_test::ThisDevice device;
  auto folder = std::make_shared<Folder>();
  const size_t total = ConcurrentMergeController::kMaxActive + ConcurrentMergeController::kMaxQueued;
  std::vector<std::unique_ptr<SyncTcpReq>> requests;
  for (size_t i = 0; i <= total; i++) {
    requests.push_back(std::make_unique<SyncTcpReq>());
    requests.back()->SetCallback(folder);
  }
  for (size_t i = 0; i < total; i++) {
    BencEntity d = message("get_root");
    folder->OnRequest(requests[i].get(), d);
  }
  EXPECT_EQ(folder->gate.QueuedCount(), ConcurrentMergeController::kMaxQueued);
  SyncTcpReq* waiting = requests[ConcurrentMergeController::kMaxActive].get();
  {
    NetworkLock lock;
    EXPECT_EQ(waiting->waiting_messages(), 1);
    EXPECT_EQ(requests[0]->waiting_messages(), 0);
  }
  EXPECT_FALSE(folder->gate.Queue(message("get_root"), requests[total].get()));
  EXPECT_EQ(folder->gate.QueuedCount(), ConcurrentMergeController::kMaxQueued);

  // Released: the message it becomes counts instead, until it has run.
  folder->Finish(requests[0].get());
  {
    NetworkLock lock;
    EXPECT_EQ(waiting->waiting_messages(), 1);
  }
  folder->RunPosted();
  folder->gate.CancelAll();
  NetworkLock lock;
  for (auto& r : requests) EXPECT_EQ(r->waiting_messages(), 0);
}

}  // namespace
