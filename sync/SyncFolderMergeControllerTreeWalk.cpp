// The third stage of a merge: the requester walks down both trees level by
// level by node hash until it knows which paths differ, asks for the peer's
// entries under them, keeps the newer version of every entry and pushes its
// own entries that the peer lacks or holds in an older version.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "crypto/FolderKey.h"
#include "files/SyncFileEntry.h"
#include "files/SyncFileEntryTree.h"
#include "files/SyncTreeIterator.h"
#include "foundation/Clock.h"
#include "foundation/ErrorCodes.h"
#include "foundation/hashes.h"
#include "sync/ConcurrentMergeController.h"
#include "sync/FetchedSubtrees.h"
#include "sync/RefusedEntries.h"
#include "sync/SyncFolderMergeController.h"

namespace {

// "/" for the root, else "/" and the node names down to the node.
qstring node_tree_path(const SyncNode* node) {
  // Walks up from the node and stops below the root, the only node without a parent, then joins
  // the names from the top down. A node "b" under "a" under the root gives "/a/b"; the root itself
  // or a null node gives "/".
  std::vector<const SyncNode*> chain;
  for (const SyncNode* n = node; n && n->parent; n = n->parent) chain.push_back(n);
  if (chain.empty()) return qstring("/");
  qstring out;
  for (size_t i = chain.size(); i-- > 0;) {
    out += '/';
    out.append(chain[i]->name, chain[i]->name_length);
  }
  return out;
}

// Joins a child name to a path without doubling the slash at the root: ("/", "a") gives "/a", and
// ("/a", "b") gives "/a/b".
qstring child_path(const qstring& path, const char* name, size_t length) {
  qstring out = path == "/" ? qstring() : path;
  out += '/';
  out.append(name, length);
  return out;
}

}  // namespace

// The trailing '*' is what CollectEntries reads as "this node and everything below it": ("/a",
// "b") gives "/a/b*".
qstring SyncFolderMergeController::SubtreeFilesPath(const qstring& path, const char* name, size_t length) {
  qstring out = child_path(path, name, length);
  out += '*';
  return out;
}

// Returns true only when the local version wins. If both have the same 20-byte owner and non-zero
// otimes, the larger otime wins, compared unsigned. Otherwise the larger time wins. On equal times
// the entry hashes decide: local wins when the remote hash sorts below it bytewise. Equal hashes
// therefore count as not newer, and the remote copy is taken.
bool SyncFolderMergeController::IsLocalNewer(const SyncFileEntry& local, const SyncFileEntry& remote, bool encrypted,
                                             const FolderKey& key) {
  if (memcmp(local.GetOwner(), remote.GetOwner(), 20) == 0 && local.GetOTime() != 0 && remote.GetOTime() != 0)
    return static_cast<uint64_t>(remote.GetOTime()) < static_cast<uint64_t>(local.GetOTime());
  if (local.GetTime() != remote.GetTime()) return local.GetTime() > remote.GetTime();
  uint8_t l[20], r[20];
  // If encryption is on but no secret is available, the plain entry hashes are compared instead.
  std::shared_ptr<SyncSecret> secret = encrypted ? key.GetSecret() : nullptr;
  if (secret) {
    local.GetEncryptedEntryHash(*secret, l);
    remote.GetEncryptedEntryHash(*secret, r);
  } else {
    local.GetEntryHash(l);
    remote.GetEntryHash(r);
  }
  return memcmp(r, l, 20) < 0;
}

// ---------------------------------------------------------------------------
// Collecting and sending entries

void SyncFolderMergeController::CollectSubtree(SyncNode* node, bool with_node) {
  auto take = [this](SyncNode* n) {
    // Each entry goes out at most once per merge, however often a peer asks
    // for it: what it can make this side hold stays bounded by the tree.
    if (n->entry && collected_.insert(n).second) outgoing_.push_back(node_tree_path(n));
  };
  // The starting node is handled here alone. The iterator also yields it, hence the check below.
  // The root is never taken itself, because it has no parent.
  if (with_node && node->parent) take(node);
  for (SyncTreeIterator it(node); !it.Done(); it.Next())
    if (it.Get() != node) take(it.Get());
}

// Path forms: a path shorter than two bytes means everything below the root. A trailing '*' means
// the node and its subtree, a trailing '/' means only what lies below the node, and anything else
// means that node's own entry. So "/a/b*" looks up "/a/b" and takes b and its descendants, while
// "/a/" takes only a's descendants. A path with a NUL byte, or a missing tree, finds nothing and
// is only logged.
void SyncFolderMergeController::CollectEntries(const char* path, size_t length) {
  SyncNode* node = nullptr;
  bool below_only = false;
  bool subtree = true;
  if (tree_ && length < 2) {
    node = tree_->GetRoot();
    below_only = true;
  } else if (tree_ && !memchr(path, 0, length)) {
    char last = path[length - 1];
    size_t keep = last == '*' || last == '/' ? length - 1 : length;
    node = tree_->FindNode(qstring(path, keep).c_str());
    below_only = last == '/';
    subtree = last == '*' || last == '/';
  }
  if (!node) {
    Log("get_files - no entries for path \"%s\"", qstring(path, length).c_str());
    return;
  }
  if (!subtree) {
    // The single-node case keeps the subtree rules: the root and nodes without an entry are never
    // sent, and a node already collected is not queued twice.
    if (node->entry && node->parent && collected_.insert(node).second) outgoing_.push_back(node_tree_path(node));
    return;
  }
  CollectSubtree(node, !below_only);
}

void SyncFolderMergeController::CollectPathsToSend() {
  for (const qstring& p : paths_to_send_) CollectEntries(p.data(), p.size());
  // Cleared so the next round starts empty. Collecting a path again would add nothing, since
  // collected_ already holds its nodes.
  paths_to_send_.clear();
}

void SyncFolderMergeController::BuildFilesBatch(BencEntity& reply) {
  reply.set_string("m", "files");
  BencEntity* files = reply.set_list("files");
  // Sends the next window of outgoing_, starting at outgoing_sent_. "more" tells the peer how many
  // remain, so it asks again with get_files_next. Were kFilesPerBatch 2 with 5 paths, the replies
  // would carry 2, 2 and 1 entries, with "more" 3, then 1, then none.
  size_t end = outgoing_sent_ + kFilesPerBatch;
  if (end > outgoing_.size()) end = outgoing_.size();
  for (size_t i = outgoing_sent_; i < end; i++) {
    // Looked up again: an entry that went away since it was collected is
    // simply not sent.
    SyncNode* node = tree_ ? tree_->FindNode(outgoing_[i].c_str()) : nullptr;
    if (!node || !node->entry) continue;
    BencEntity* dict = files->list_append_dict();
    node->entry->SerializeSigned(*dict, encrypted_, *key_);
  }
  outgoing_sent_ = end;
  size_t remaining = outgoing_.size() - outgoing_sent_;
  if (remaining > 0) {
    reply.set_int64("more", static_cast<int64_t>(remaining));
  } else {
    // Only after the last batch does the queue reset. Each subtree path in pushing_ is then
    // recorded in pushed_ with its node hash and this second, which lets OnNodes skip pushing that
    // subtree again for kPushedSubtreeSeconds.
    outgoing_.clear();
    outgoing_sent_ = 0;
    const int64_t now = seconds_clock();
    if (pushed_)
      for (const auto& [p, hash] : pushing_) pushed_->Record(p, hash, now);
    pushing_.clear();
  }
}

// ---------------------------------------------------------------------------
// Responder: nodes and files

bool SyncFolderMergeController::OnGetNodes(BencEntity& message, BencEntity& reply) {
  reply.set_string("m", "nodes");
  BencEntity* nodes = reply.set_dict("nodes");
  BencEntity* paths = message.get_list("paths");
  if (!paths) {
    qv_assert(!"get_nodes without paths");
    return Fail(SE_MC_INVALID_OR_MISSING_PARAMETER, "bad get_nodes message");
  }
  if (tree_) tree_->GetTreeHash();
  size_t count = 0;
  const BencList* items = paths->list_items();
  // A missing item list gives an empty "nodes" answer. Paths that are not strings or are not found
  // are skipped, so the answer may hold fewer paths than were asked.
  for (size_t i = 0; items && i < items->size(); i++) {
    size_t n = 0;
    const char* p = (*items)[i].get_bytes(&n);
    if (!p) {
      qv_assert(!"get_nodes path that is not a string");
      continue;
    }
    qstring path(p, n);
    Log("processing get_nodes message for %s", path.c_str());
    SyncNode* node = tree_ && !memchr(p, 0, n) ? tree_->FindNode(path.c_str()) : nullptr;
    if (!node) {
      qv_assert(!"get_nodes for a path that is not in the tree");
      LogDefault("Unable to find entry for path \"%s\"", path.c_str());
      continue;
    }
    BencEntity value;
    value.init_dict();
    // Each answer holds the node's own entry hash under "file". Under "children" it maps each
    // child's name to its node hash, which OnNodes compares level by level.
    value.set_string("file", node->entry_hash, 20);
    BencEntity* children = value.set_dict("children");
    for (uint32_t c = 0; c < node->children.size(); c++) {
      SyncNode* child = node->children[c];
      uint8_t hash[20];
      child->GetNodeHash(hash);
      BencEntity h;
      h.init_bytes(hash, 20);
      children->insert_key(child->name, child->name_length, h);
    }
    nodes->insert_key(p, n, value);
    // The limit is checked after a node is added, so an answer can pass kMaxNodesPerAnswer by that
    // node's children. Later paths are left out, and the requester sees only the keys that came.
    count += node->children.size();
    if (count > kMaxNodesPerAnswer) {
      Log("too many nodes to send %d, stopping at %s", static_cast<int>(count), path.c_str());
      break;
    }
  }
  return true;
}

bool SyncFolderMergeController::OnGetFiles(BencEntity& message, BencEntity& reply) {
  BencEntity* paths = message.get_list("paths");
  // One path that is not a string fails the whole message, while a path that finds nothing is only
  // logged by CollectEntries.
  if (!paths) return Fail(SE_MC_INVALID_OR_MISSING_PARAMETER, "bad get_files message");
  Log("processing get_files message with %d paths", static_cast<int>(paths->list_size()));
  if (const BencList* items = paths->list_items()) {
    for (const BencEntity& item : *items) {
      size_t n = 0;
      const char* p = item.get_bytes(&n);
      if (!p) return Fail(SE_MC_INVALID_OR_MISSING_PARAMETER, "bad get_files message");
      Log("will send files for %s", qstring(p, n).c_str());
      CollectEntries(p, n);
    }
  }
  // All asked paths are collected at once, but only the first batch goes out here; the rest
  // follows through OnGetFilesNext.
  BuildFilesBatch(reply);
  return true;
}

bool SyncFolderMergeController::OnGetFilesNext(BencEntity&, BencEntity& reply) {
  BuildFilesBatch(reply);
  return true;
}

// ---------------------------------------------------------------------------
// Requester: the walk

bool SyncFolderMergeController::StillFetching(const qstring& request_path, const std::array<uint8_t, 20>& hash) {
  // Both the record and the waiting check must exist, and the record must hold this path with this
  // very hash; otherwise the subtree is fetched.
  if (!fetched_ || !waits_under_ || !fetched_->Covers(request_path, hash)) return false;
  // "/a/b*" holds the versions of "a/b" and of everything below it.
  qstring logical(request_path.c_str() + 1, request_path.size() - 2);
  if (waits_under_(logical)) return true;
  // The subtree is recorded but nothing under it waits any more, so the record is dropped and the
  // subtree is asked for again.
  fetched_->Forget(request_path);
  return false;
}

void SyncFolderMergeController::AskForPaths(BencEntity& reply, const char* m, const std::vector<qstring>& paths) {
  reply.set_string("m", m);
  BencEntity* list = reply.set_list("paths");
  // Only the first kMaxPathsPerRequest paths go out; the rest of the vector is ignored here.
  size_t n = paths.size() < kMaxPathsPerRequest ? paths.size() : kMaxPathsPerRequest;
  for (size_t i = 0; i < n; i++) list->list_append_string(paths[i].data(), int64_t(paths[i].size()));
}

bool SyncFolderMergeController::OnNodes(BencEntity& message, BencEntity& reply) {
  BencEntity* nodes = message.get_dict("nodes");
  const BencDict* items = nodes ? nodes->dict_items() : nullptr;
  if (!items) return Fail(SE_MC_INVALID_OR_MISSING_PARAMETER, "bad nodes message");
  if (tree_) tree_->GetTreeHash();
  std::vector<qstring> nodes_to_request;
  for (auto it = items->begin(); it != items->end(); ++it) {
    const BencArray<char>& key = it->first;
    const BencEntity& value = it->second;
    if (key.length() == 0) return Fail(SE_MC_INVALID_OR_MISSING_PARAMETER, "bad node path");
    qstring path(key.bytes(), key.length());
    // Only paths this side holds are valid keys; one that is absent, or that holds a NUL byte,
    // fails the merge.
    SyncNode* node = tree_ && !memchr(key.bytes(), 0, key.length()) ? tree_->FindNode(path.c_str()) : nullptr;
    if (!node) return Fail(SE_MC_INVALID_OR_MISSING_PARAMETER, "got nodes message for node which does not exist");
    if (!value.is_dict()) return Fail(SE_MC_INVALID_OR_MISSING_PARAMETER, "bad nodes message");
    Log("processing nodes message for %s", path.c_str());

    // Hashes are 20 bytes; anything else is a malformed answer, never a
    // comparison against whatever the bytes happen to be.
    if (const BencEntity* file = value.find("file")) {
      size_t n = 0;
      const char* hash = file->get_bytes(&n);
      if (!hash || n != 20) return Fail(SE_MC_INVALID_OR_MISSING_PARAMETER, "bad nodes message");
      if (memcmp(hash, node->entry_hash, 20) != 0) {
        Log("will request files for %s", path.c_str());
        // A path without '*' makes the responder's CollectEntries send only that node's own entry.
        paths_to_request_.push_back(path);
      }
    }

    const BencEntity* children = value.find("children");
    const BencDict* remote = nullptr;
    if (children) {
      remote = children->dict_items();
      // "children" may be absent, in which case every local child is pushed below. When present,
      // it must be a dictionary.
      if (!remote) return Fail(SE_MC_INVALID_OR_MISSING_PARAMETER, "bad nodes message");
    }
    // Both sides list children in the same byte order: one pass over both.
    uint32_t local = 0;
    const uint32_t local_count = node->children.size();
    // Queues "/path/name*" for pushing, unless pushed_ shows that the same node hash was pushed
    // under that path within the last kPushedSubtreeSeconds. pushing_ keeps the pair so that
    // BuildFilesBatch can record it once all batches are out.
    auto send_local = [&](const SyncNode* child) {
      qstring p = SubtreeFilesPath(path, child->name, child->name_length);
      if (pushed_) {
        std::array<uint8_t, 20> mine;
        child->GetNodeHash(mine.data());
        if (pushed_->CoversSince(p, mine, seconds_clock() - kPushedSubtreeSeconds)) {
          Log("files for %s were sent a moment ago", p.c_str());
          return;
        }
        pushing_.emplace_back(p, mine);
      }
      Log("will send files for %s", p.c_str());
      paths_to_send_.push_back(std::move(p));
    };
    if (remote) {
      for (auto c = remote->begin(); c != remote->end(); ++c) {
        const BencArray<char>& name = c->first;
        if (name.length() == 0) return Fail(SE_MC_INVALID_OR_MISSING_PARAMETER, "bad child path in nodes message");
        size_t n = 0;
        const char* hash = c->second.get_bytes(&n);
        if (!hash || n != 20) return Fail(SE_MC_INVALID_OR_MISSING_PARAMETER, "bad nodes message");
        // Starts above zero so that, when no local children are left, the remote child counts as
        // absent on this side.
        int order = 1;
        // Local children that sort before the remote name exist only on this side and are pushed
        // whole.
        while (local < local_count) {
          const SyncNode* child = node->children[local];
          order = compare_node_names(child->name, child->name_length, name.bytes(), name.length());
          if (order >= 0) break;
          send_local(child);
          local++;
        }
        // Same name on both sides: matching node hashes need nothing, and differing ones send the
        // walk a level deeper for that child.
        if (local < local_count && order == 0) {
          SyncNode* child = node->children[local++];
          uint8_t mine[20];
          child->GetNodeHash(mine);
          if (memcmp(mine, hash, 20) != 0) {
            qstring p = child_path(path, name.bytes(), name.length());
            Log("will request nodes for %s", p.c_str());
            nodes_to_request.push_back(std::move(p));
          }
        } else {
          // The peer holds a child that this side lacks, so its whole subtree is asked for. The
          // exception is the same subtree with the same hash, already fetched, whose entries still
          // wait to be applied.
          qstring p = SubtreeFilesPath(path, name.bytes(), name.length());
          std::array<uint8_t, 20> theirs;
          memcpy(theirs.data(), hash, 20);
          if (StillFetching(p, theirs)) {
            Log("files for %s already wait to be applied", p.c_str());
            continue;
          }
          Log("will request files for %s", p.c_str());
          // The hash is kept only to be recorded in fetched_ once the answer is complete.
          if (fetched_) subtree_hashes_[p] = theirs;
          paths_to_request_.push_back(std::move(p));
        }
      }
    }
    // Local children after the last remote name also exist only here.
    for (; local < local_count; local++) send_local(node->children[local]);
  }

  // Each reply carries one request, in this order: deeper nodes first, then files, then this
  // side's own entries. paths_to_request_ and paths_to_send_ are members and keep growing across
  // rounds. nodes_to_request is local, so paths past the request limit are not kept.
  if (!nodes_to_request.empty()) {
    if (nodes_to_request.size() > kMaxPathsPerRequest)
      Log("too many nodes to request %d, truncating", static_cast<int>(nodes_to_request.size()));
    AskForPaths(reply, "get_nodes", nodes_to_request);
    Log("sending get_nodes message");
    return true;
  }
  if (!paths_to_request_.empty()) {
    if (paths_to_request_.size() > kMaxPathsPerRequest)
      Log("too many paths to request %d, truncating", static_cast<int>(paths_to_request_.size()));
    AskForPaths(reply, "get_files", paths_to_request_);
    // Only what was asked counts as fetched once the answer is complete.
    size_t asked = std::min(paths_to_request_.size(), kMaxPathsPerRequest);
    for (size_t i = 0; i < asked; i++) {
      auto it = subtree_hashes_.find(paths_to_request_[i]);
      if (it != subtree_hashes_.end()) fetching_.emplace_back(it->first, it->second);
    }
    subtree_hashes_.clear();
    paths_to_request_.clear();
    Log("sending get_files message");
    return true;
  }
  // Nothing is left to ask, so the walk is done and this side's own entries go out in batches.
  if (!paths_to_send_.empty()) {
    CollectPathsToSend();
    BuildFilesBatch(reply);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Either side: received entries

void SyncFolderMergeController::ReportRefusedEntry(const BencEntity& element, const qstring& why, int* lines) {
  // With a refused_ store, the same element (identified by the SHA-1 of its serialized bytes) is
  // reported only the first time it is seen. Without one, every refusal counts.
  if (refused_) {
    CharBuffer bytes;
    element.serialize_to(bytes);
    SHA1Hasher sha;
    sha.update(bytes.begin(), static_cast<size_t>(bytes.size()));
    if (!refused_->FirstTime(sha.finish())) return;
  }
  // lines keeps counting past the limit so that OnFiles can log how many refusals were left out.
  if (++*lines <= kRefusalLinesPerMessage)
    LogDefault("skipped an entry received from remote that cannot be made: %s", why.c_str());
}

bool SyncFolderMergeController::OnFiles(BencEntity& message, BencEntity& reply) {
  BencEntity* files = message.get_list("files");
  if (!files) return Fail(SE_MC_INVALID_OR_MISSING_PARAMETER, "bad files message, aborting");
  // The group signature is optional, but when present it must be 64 bytes.
  if (const BencEntity* sig = message.find("sig")) {
    size_t n = 0;
    if (!sig->get_bytes(&n) || n != 64)
      return Fail(SE_MC_INVALID_OR_MISSING_PARAMETER, "bad files message (group sig), aborting");
  }
  if (gate_) gate_->TakeExclusive(request_);
  Log("processing files message with %d files", static_cast<int>(files->list_size()));

  // drop undoes only this message's accepted entries: those from earlier files messages of the
  // merge stay in accepted_.
  const size_t first = accepted_.size();
  auto drop = [this, first](int32_t code) {
    accepted_.resize(first);
    error_code_ = code;
    return false;
  };
  std::shared_ptr<SyncSecret> secret = encrypted_ ? key_->GetSecret() : nullptr;
  // An encrypted merge needs the secret both to hash entries and to find their encrypted paths.
  if (encrypted_ && !secret) {
    LogDefault("failed to construct file entry received from remote, aborting");
    return drop(SE_MC_FILE_ENTRY_CREATION_ERROR);
  }
  if (tree_) tree_->GetTreeHash();
  int refusal_lines = 0;
  size_t waiting = 0;
  // The entries are made and sorted out first, then their signatures are
  // checked together (a key may share that out among threads), then each is
  // compared with the local version in the message's order.
  std::vector<std::unique_ptr<SyncFileEntry>> received;
  BencList* items = files->list_items();
  for (size_t i = 0; items && i < items->size(); i++) {
    BencEntity& element = (*items)[i];
    if (!element.is_dict()) {
      LogDefault("failed to construct dictionary for element %u, aborting", static_cast<uint32_t>(i));
      return drop(SE_MC_DICTIONARY_CREATION_ERROR);
    }
    // Building the entry is where a peer's path and values are checked. An
    // entry that cannot be made here (a name or depth this side refuses, a
    // value out of range) is skipped: the rest of the message, and every
    // later change, still apply.
    qstring why;
    auto entry = std::make_unique<SyncFileEntry>(*key_, folder_path_, element, false, &why);
    if (entry->GetState() == SyncFileEntry::kInvalid) {
      ReportRefusedEntry(element, why, &refusal_lines);
      continue;
    }
    // A copy that is still queued to be applied is counted as waiting and is not taken again.
    if (waiting_ && waiting_(*entry)) {
      // Unless this side holds a newer version by now, which the peer must
      // be sent as before.
      SyncNode* at = tree_ ? tree_->FindNode(entry->GetPathVector()) : nullptr;
      if (!at || !at->entry || !IsLocalNewer(*at->entry, *entry, encrypted_, *key_)) {
        waiting++;
        continue;
      }
    }
    received.push_back(std::move(entry));
  }
  std::vector<const SignableEntry*> signed_entries(received.size());
  for (size_t i = 0; i < received.size(); i++) signed_entries[i] = received[i].get();
  // verified holds one flag per received entry, filled by VerifyEntries in the same order as
  // signed_entries.
  std::unique_ptr<bool[]> verified(new bool[received.size()]);
  key_->VerifyEntries(signed_entries.data(), received.size(), verified.get());
  for (size_t i = 0; i < received.size(); i++) {
    std::unique_ptr<SyncFileEntry>& entry = received[i];
    // One bad signature aborts the whole message and discards what it had accepted.
    if (!verified[i]) {
      LogDefault("failed to verify signature of remote file %s, aborting", entry->GetLogicalPath().c_str());
      return drop(SE_MC_BAD_SIGNATURE);
    }
    SyncNode* node = nullptr;
    // In an encrypted tree, entries sit at their encrypted paths, so the lookup uses those.
    if (tree_) node = tree_->FindNode(secret ? entry->GetEncryptedPathVector(*secret) : entry->GetPathVector());
    SyncFileEntry* local = node ? node->entry : nullptr;
    if (!local) {
      accepted_.push_back(std::move(entry));
      continue;
    }
    const SyncFileEntry& remote = *entry;
    qstring logical = remote.GetLogicalPath();
    // A remote version that is not older, including one with an equal hash, goes to accepted_ to
    // replace the local one.
    if (!IsLocalNewer(*local, remote, encrypted_, *key_)) {
      Log("Local file %s is older than remote t:%d/%d ot:%Lu/%Lu o:%H/%H", logical.c_str(), local->GetTime(),
          remote.GetTime(), local->GetOTime(), remote.GetOTime(), local->GetOwner(), remote.GetOwner());
      accepted_.push_back(std::move(entry));
      continue;
    }
    Log("Local file %s is newer than remote t:%d/%d ot:%Lu/%Lu o:%H/%H", logical.c_str(), local->GetTime(),
        remote.GetTime(), local->GetOTime(), remote.GetOTime(), local->GetOwner(), remote.GetOwner());
    // Only the requester answers a newer local version by pushing it back, using the path of the
    // local node.
    if (role_ == kRequester) {
      qstring p = node_tree_path(node);
      Log("will send file %s", p.c_str());
      paths_to_send_.push_back(std::move(p));
    }
  }

  if (waiting > 0) Log("%d received entries already wait to be applied", static_cast<int>(waiting));
  if (refusal_lines > kRefusalLinesPerMessage)
    LogDefault("skipped %d more entries received from remote that cannot be made",
               refusal_lines - kRefusalLinesPerMessage);

  // The answer is not complete yet, so the next batch is asked for. Recording fetched subtrees and
  // pushing own entries wait for the last batch.
  if (message.get_int64("more", 0) >= 1) {
    reply.set_string("m", "get_files_next");
    return true;
  }
  // Subtrees count as fetched only here, once every batch of the get_files answer has arrived.
  if (role_ == kRequester && fetched_)
    for (const auto& [p, hash] : fetching_) fetched_->Record(p, hash);
  fetching_.clear();
  if (!paths_to_send_.empty()) {
    CollectPathsToSend();
    BuildFilesBatch(reply);
  }
  return true;
}
