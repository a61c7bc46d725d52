// Merge messages come from peers: a list of dictionaries is handed, in
// order, to a requester and to a responder of a small fixed folder, and of a
// managed folder whose merges first bring the access lists together (each
// side's list a fresh copy of the fixed list, the responder's peer a user
// with access). Each side stops at its first failure, which must carry a
// merge error code; every entry a side accepts has a path of safe names
// outside the control folder; a received have-pieces list reads over the
// tree without leaving its bytes. With QV_FUZZ_SEEDS=<dir> the first run
// writes "managed_acl" there: a root whose list differs, then the nodes and
// entries of a newer list.
// fuzz-max-len: 65536
// fuzz-runs: 10000
#include <cstdint>
#include <cstring>
#include <memory>

#include "crypto/FolderKey.h"
#include "crypto/ManagedFolderKey.h"
#include "files/FilesAvailability.h"
#include "files/SyncFileEntry.h"
#include "files/SyncFileEntryTree.h"
#include "foundation/FoundationSettings.h"
#include "foundation/bencoding.h"
#include "identity/FolderACL.h"
#include "identity/UserIdentity.h"
#include "sync/PeerHavePieces.h"
#include "sync/SyncFolderMergeController.h"
#include "sync/SyncTcpReq.h"
#include "tests/fuzz/fuzz_acl_list.h"
#include "tests/identity/acl_fixture.h"
#include "tests/sync/merge_support.h"

#define CHECK(cond)                \
  do {                             \
    if (!(cond)) __builtin_trap(); \
  } while (0)

namespace {

using namespace merge_test;

struct Folder {
  Keys keys;
  std::unique_ptr<SyncFileEntryTree> tree;
};

const Folder& folder() {
  static Folder f = [] {
    uint8_t id[20];
    memset(id, 0xD1, sizeof id);
    foundation_settings::set_peer_id(id);
    Folder out{folder_keys(), std::make_unique<SyncFileEntryTree>(qstring(kRoot))};
    for (const char* p : {"a", "a/b", "c"}) put(*out.tree, *out.keys.rw, {.path = p, .type = SyncFileEntry::kFolder});
    for (const char* p : {"a/b/f1", "a/f2", "c/f3", "top"}) put(*out.tree, *out.keys.rw, {.path = p});
    return out;
  }();
  return f;
}

// The managed folder: the fixed list's owner holds the key, its tree has
// versions the owner signed.
struct ManagedFolder {
  std::shared_ptr<ManagedFolderKey> key;
  std::unique_ptr<SyncFileEntryTree> tree;
  // The peer of the responder: a user the list gives access.
  SyncTcpReq* request = nullptr;
};

void write_stage_two_seed(const std::string& dir, const fuzz_acl::FixedList& fixed) {
  // Changed on another device.
  std::unique_ptr<FolderACL> newer = fixed.acl->Copy();
  uint8_t other_device[20] = {4, 5, 6};
  foundation_settings::set_peer_id(other_device);
  newer->AddEntry(std::make_shared<WriteACLEntry>(*fixed.invitee, *fixed.root));
  uint8_t device[20] = {1, 2, 3};
  foundation_settings::set_peer_id(device);
  BencEntity messages;
  messages.init_list();
  BencEntity* root = messages.list_append_dict();
  root->set_string("m", "root");
  root->set_string("hash", std::string(20, '\x5A').c_str(), 20);
  root->set_bytes("acl_hash", newer->GetHash());
  // Only the new entry: the others, made again by each run at its own time,
  // would not be the ones a later run holds.
  BencEntity* nodes = messages.list_append_dict();
  nodes->set_string("m", "acl_nodes");
  BencEntity* node_list = nodes->set_list("list");
  BencEntity* entries = messages.list_append_dict();
  entries->set_string("m", "acl_entries");
  BencEntity* list = entries->set_list("list");
  for (const auto& [id, entry] : newer->table().entries()) {
    if (fixed.acl->GetEntry(entry->GetId())) continue;
    BencEntity* node = node_list->list_append_dict();
    node->set_bytes("id", entry->GetId());
    node->set_bytes("hash", entry->GetHash());
    BencEntity item;
    entry->Serialize(item, true);
    list->list_append(item);
  }
  fuzz_acl::FixedList::Write(dir + "/managed_acl", messages);
}

const ManagedFolder& managed() {
  static ManagedFolder f = [] {
    const fuzz_acl::FixedList& fixed = fuzz_acl::fixed();
    ManagedFolder out;
    out.key = std::make_shared<ManagedFolderKey>(fixed.owner, fixed.root,
                                                 acl_test::make_access_cert(*fixed.root, *fixed.owner));
    out.key->SetACL(std::shared_ptr<FolderACL>(fixed.acl->Copy()));
    out.tree = std::make_unique<SyncFileEntryTree>(qstring(kRoot));
    put(*out.tree, *out.key, {.path = "m", .type = SyncFileEntry::kFolder});
    for (const char* p : {"m/g1", "g2"}) put(*out.tree, *out.key, {.path = p});
    out.request = new SyncTcpReq;
    out.request->SetRemoteUserId(fixed.invitee->GetIdBytes());
    if (const char* dir = getenv("QV_FUZZ_SEEDS")) write_stage_two_seed(dir, fixed);
    // The plain folder's device again.
    uint8_t id[20];
    memset(id, 0xD1, sizeof id);
    foundation_settings::set_peer_id(id);
    return out;
  }();
  return f;
}

void check_accepted(SyncFolderMergeController& side) {
  for (const auto& e : side.TakeAcceptedEntries()) {
    PathVector path = e->GetPathVector();
    CHECK(!path.tokens.empty() && path.tokens.size() <= SyncFileEntry::kMaxPathDepth);
    CHECK(path.tokens[0] != ".sync");
    for (const qstring& n : path.tokens)
      CHECK(!n.empty() && n.size() <= SyncFileEntry::kMaxComponentLength && n != "." && n != ".." &&
            n.find('/') == qstring::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Folder& f = folder();
  BencEntity input;
  const char* begin = reinterpret_cast<const char*>(data);
  if (!input.parse(begin, begin + size)) return 0;
  BencList single;
  const BencList* messages = input.list_items();
  if (!messages) {
    single.push_back(std::move(input));
    messages = &single;
  }

  const ManagedFolder& mf = managed();
  uint8_t zero[20] = {};
  SyncFolderMergeController requester(f.tree.get(), false, SyncFolderMergeController::kRequester, f.keys.rw,
                                      qstring(kRoot), true, zero, 0x02000000, PeerID(zero));
  SyncFolderMergeController responder(f.tree.get(), false, SyncFolderMergeController::kResponder, f.keys.rw,
                                      qstring(kRoot), true, zero, 0x01040000, PeerID(zero));
  // The managed pair's lists change as they take entries in: fresh copies.
  const fuzz_acl::FixedList& fixed = fuzz_acl::fixed();
  SyncFolderMergeController managed_requester(mf.tree.get(), false, SyncFolderMergeController::kRequester, mf.key,
                                              qstring(kRoot), true, zero, 0x02000000, PeerID(zero),
                                              std::shared_ptr<FolderACL>(fixed.acl->Copy()));
  SyncFolderMergeController managed_responder(mf.tree.get(), false, SyncFolderMergeController::kResponder, mf.key,
                                              qstring(kRoot), true, zero, 0x02000000, PeerID(zero),
                                              std::shared_ptr<FolderACL>(fixed.acl->Copy()));
  BencEntity first;
  requester.MakeInitialRequest(first);
  managed_requester.MakeInitialRequest(first);
  SyncFolderMergeController* sides[4] = {&requester, &responder, &managed_requester, &managed_responder};
  SyncTcpReq* requests[4] = {nullptr, nullptr, mf.request, mf.request};
  bool live[4] = {true, true, true, true};
  for (const BencEntity& m : *messages) {
    for (int i = 0; i < 4; i++) {
      if (!live[i]) continue;
      BencEntity message = m;
      BencEntity reply;
      bool ok = sides[i]->ProcessMessage(message, reply, nullptr, requests[i]);
      CHECK(reply.is_dict());
      check_accepted(*sides[i]);
      if (!ok) {
        int32_t code = sides[i]->GetErrorCode();
        CHECK(code >= 300 && code <= 308);
        live[i] = false;
      }
    }
  }
  const Vector<uint8_t>& list = requester.GetReceivedHavePieces();
  FilesAvailability table;
  ReadPeerHavePieces(*f.tree, 0x02000000, list.begin(), size_t(list.size()), table, 0, nullptr);
  return 0;
}
