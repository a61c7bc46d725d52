// One side of a merge: two devices bring their views of a folder together
// by a question-and-answer exchange of dictionaries. The requester compares
// root hashes and device clocks, merges the access lists of a managed
// folder, walks down both trees to the paths that differ, exchanges the
// entries under them (each side keeps the newer version of every entry and
// pushes what the other lacks) and, with equal trees, exchanges which pieces
// each side holds. The folder passes every received message in, sends the
// reply and hands the accepted entries to its files controller.
// Sync thread only, under the core lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <unordered_set>
#include <vector>

#include "foundation/bencoding.h"
#include "foundation/qvlog.h"
#include "foundation/templates.h"
#include "sync/PeerID.h"

class ConcurrentMergeController;
class FolderKey;
class MergeAccessList;
class RefusedEntries;
class FetchedSubtrees;
class SyncFileEntry;
class SyncFileEntryTree;
class SyncNode;
class SyncTcpReq;

class SyncFolderMergeController {
 public:
  enum Role { kRequester = 0, kResponder = 1 };

  // Limits of one message: paths asked for, child hashes answered, entries.
  static constexpr size_t kMaxPathsPerRequest = 100000;
  static constexpr size_t kMaxNodesPerAnswer = 100000;
  static constexpr size_t kFilesPerBatch = 1000;
  // Entries of one "files" message that cannot be made and are reported
  // line by line; the rest are counted in one line.
  static constexpr int kRefusalLinesPerMessage = 10;

  // `tree` is the folder's tree, or its encrypted tree for an encrypted-
  // storage peer (`encrypted` set). The access list is used only when the key
  // is a managed key. `prev_have_pieces_hash`: the last have-pieces hash held
  // from the peer (20 bytes).
  SyncFolderMergeController(SyncFileEntryTree* tree, bool encrypted, Role role, std::shared_ptr<FolderKey> key,
                            const qstring& folder_path, bool want_have_pieces, const uint8_t prev_have_pieces_hash[20],
                            uint32_t peer_version, const PeerID& peer_id,
                            std::shared_ptr<MergeAccessList> access_list = nullptr);
  ~SyncFolderMergeController();
  SyncFolderMergeController(const SyncFolderMergeController&) = delete;
  SyncFolderMergeController& operator=(const SyncFolderMergeController&) = delete;

  // Where entries that cannot be made are remembered across merges (the
  // folder's), so that each is reported once; without it, every time.
  void SetRefusedEntries(RefusedEntries* refused) { refused_ = refused; }
  // Answers whether a received entry is a version this side already took
  // from the peer and still has to apply: such a copy is dropped before its
  // signature is checked (the first copy was), and never handed over twice.
  using WaitingCheck = std::function<bool(const SyncFileEntry&)>;
  void SetWaitingCheck(WaitingCheck check) { waiting_ = std::move(check); }
  // The requester's record of the subtrees it fetched whole from this peer
  // (kept across merges), and whether versions from the peer still wait to
  // be applied under a logical path ("a/b"). A subtree absent here is not
  // asked for again while the peer's node hash is the one fetched and some
  // of its versions still wait.
  using WaitsUnder = std::function<bool(const qstring& logical_path)>;
  void SetFetchedSubtrees(std::shared_ptr<FetchedSubtrees> fetched, WaitsUnder waits_under) {
    fetched_ = std::move(fetched);
    waits_under_ = std::move(waits_under);
  }
  // The requester's record of the subtrees it pushed whole to this peer
  // (kept across merges). One the peer still lacks is not pushed again
  // while this side's node hash is the one pushed, for
  // kPushedSubtreeSeconds: the peer's copy most likely still waits in its
  // queue (a peer that went away and came back is sent everything again).
  static constexpr int64_t kPushedSubtreeSeconds = 30;
  void SetPushedSubtrees(std::shared_ptr<FetchedSubtrees> pushed) { pushed_ = std::move(pushed); }

  // The requester's first message, "get_root".
  void MakeInitialRequest(BencEntity& reply);
  // Handles one received message and may fill the reply (a dictionary);
  // false when the merge must stop. `gate` and `request` may be null.
  bool ProcessMessage(BencEntity& message, BencEntity& reply, ConcurrentMergeController* gate, SyncTcpReq* request);

  // ---- results ----
  Role GetRole() const { return role_; }
  const uint8_t* GetStartRootHash() const { return start_root_hash_; }
  const Vector<uint8_t>& GetReceivedHavePieces() const { return received_have_pieces_; }
  bool AreTreesEqual() const { return trees_equal_; }
  bool HavePiecesReceived() const { return have_pieces_received_; }
  bool IsAccessListMerged() const { return access_list_merged_; }
  int32_t GetErrorCode() const { return error_code_; }
  const qstring& GetErrorText() const { return error_text_; }
  int32_t GetTimeDiff() const { return time_diff_; }
  // Entries received from the peer and accepted, in arrival order; the
  // folder takes them after every message.
  std::vector<std::unique_ptr<SyncFileEntry>> TakeAcceptedEntries();
  size_t AcceptedCount() const { return accepted_.size(); }

  // Which of two versions of one entry is newer: true when the local one is.
  static bool IsLocalNewer(const SyncFileEntry& local, const SyncFileEntry& remote, bool encrypted,
                           const FolderKey& key);
  // "path/name*" (a single "/" under the root): the node and its subtree.
  static qstring SubtreeFilesPath(const qstring& path, const char* name, size_t length);

 private:
  using Handler = bool (SyncFolderMergeController::*)(BencEntity&, BencEntity&);
  struct MessageKind {
    const char* name;
    Handler handler;
    int sender;    // the role that sends it; -1: both
    bool checked;  // passes the access check first
  };
  static const MessageKind kMessages[];

  // ---- stages 1, 2 and 4 ----
  bool OnGetRoot(BencEntity& message, BencEntity& reply);
  bool OnRoot(BencEntity& message, BencEntity& reply);
  bool OnGetAclNodes(BencEntity& message, BencEntity& reply);
  bool OnAclNodes(BencEntity& message, BencEntity& reply);
  bool OnGetAclEntries(BencEntity& message, BencEntity& reply);
  bool OnAclEntries(BencEntity& message, BencEntity& reply);
  bool OnAclEntriesAccepted(BencEntity& message, BencEntity& reply);
  bool OnGetHavePieces(BencEntity& message, BencEntity& reply);
  bool OnHavePieces(BencEntity& message, BencEntity& reply);
  // ---- stage 3: tree walk and file exchange ----
  bool OnGetNodes(BencEntity& message, BencEntity& reply);
  bool OnNodes(BencEntity& message, BencEntity& reply);
  bool OnGetFiles(BencEntity& message, BencEntity& reply);
  bool OnGetFilesNext(BencEntity& message, BencEntity& reply);
  bool OnFiles(BencEntity& message, BencEntity& reply);

  // Appends the tree paths of the entries a path request names to the
  // outgoing list.
  void CollectEntries(const char* path, size_t length);
  void CollectSubtree(SyncNode* node, bool with_node);
  void CollectPathsToSend();
  void BuildFilesBatch(BencEntity& reply);
  // Reports an entry of a "files" message that cannot be made, unless it was
  // reported before; `lines` counts the lines of this message.
  void ReportRefusedEntry(const BencEntity& element, const qstring& why, int* lines);
  // "get_nodes" or "get_files" with the first kMaxPathsPerRequest paths.
  void AskForPaths(BencEntity& reply, const char* m, const std::vector<qstring>& paths);
  // The subtree at `request_path` ("/a/b*") was fetched at the peer's
  // `hash` and some of its versions still wait to be applied.
  bool StillFetching(const qstring& request_path, const std::array<uint8_t, 20>& hash);
  // The reply that asks for the root again once the access lists are merged.
  void MakeGetRoot(BencEntity& reply);
  bool CheckTimeDiff();
  void SetTimeDiff(int64_t seconds);
  // Sets the code and logs the line (under the default mask unless
  // `quiet`); always false.
  bool Fail(int32_t code, const char* line, bool quiet = false);
  const uint8_t* RootHash();
  bool TreeChanged();
  bool HasAccessList() const { return access_list_ != nullptr; }
  // The log prefix "MC[folder] [peer]: " with the line.
  template <typename... A>
  void Log(const char* fmt, const A&... args) const {
    Write(false, fmt, args...);
  }
  template <typename... A>
  void LogDefault(const char* fmt, const A&... args) const {
    Write(true, fmt, args...);
  }
  template <typename... A>
  void Write(bool by_default, const char* fmt, const A&... args) const;

  Role role_;
  SyncFileEntryTree* tree_;
  uint8_t start_root_hash_[20] = {};
  uint8_t remote_root_hash_[20] = {};
  std::vector<qstring> paths_to_request_;
  std::vector<qstring> paths_to_send_;
  std::vector<std::unique_ptr<SyncFileEntry>> accepted_;
  // Tree paths of the entries still to send: looked up again when their batch
  // goes out, so entries replaced meanwhile are never touched.
  std::vector<qstring> outgoing_;
  size_t outgoing_sent_ = 0;
  // Nodes already put on the outgoing list in this merge.
  std::unordered_set<const SyncNode*> collected_;
  BencEntity acl_to_send_;
  qstring folder_path_;
  int32_t time_diff_ = -1;
  bool time_diff_known_ = false;
  uint8_t prev_have_pieces_hash_[20] = {};
  bool want_have_pieces_;
  Vector<uint8_t> received_have_pieces_;
  qstring error_text_;
  int32_t error_code_ = 0;
  std::shared_ptr<FolderKey> key_;
  std::shared_ptr<MergeAccessList> access_list_;
  RefusedEntries* refused_ = nullptr;
  WaitingCheck waiting_;
  std::shared_ptr<FetchedSubtrees> fetched_;
  WaitsUnder waits_under_;
  // Whole subtrees asked for (request path "/a/b*" with the peer's node
  // hash), and those of the get_files whose answer is still coming.
  std::map<qstring, std::array<uint8_t, 20>> subtree_hashes_;
  std::vector<std::pair<qstring, std::array<uint8_t, 20>>> fetching_;
  // Whole subtrees being pushed (request path with this side's node hash),
  // recorded once the last batch of entries has gone.
  std::shared_ptr<FetchedSubtrees> pushed_;
  std::vector<std::pair<qstring, std::array<uint8_t, 20>>> pushing_;
  bool encrypted_;
  bool trees_equal_ = false;
  bool have_pieces_received_ = false;
  bool access_list_merged_ = false;
  uint32_t peer_version_;
  PeerID peer_id_;
  uint16_t folder_tag_ = 0;
  // Set around one ProcessMessage call.
  ConcurrentMergeController* gate_ = nullptr;
  SyncTcpReq* request_ = nullptr;
};

// Lines of the merge: category 0x40; reports of malformed messages, refused
// access and refused entries are written under the default mask too.
constexpr uint32_t kMergeLogMask = 0x40;

template <typename... A>
void SyncFolderMergeController::Write(bool by_default, const char* fmt, const A&... args) const {
  if (!(by_default ? log_info_wanted(kMergeLogMask) : log_debug_wanted(kMergeLogMask))) return;
  qstring line("MC[%04X] [%04X]: ");
  line += fmt;
  if (by_default)
    log_info(kMergeLogMask, line.c_str(), folder_tag_, peer_id_.GetShortId(), args...);
  else
    log_debug(kMergeLogMask, line.c_str(), folder_tag_, peer_id_.GetShortId(), args...);
}
