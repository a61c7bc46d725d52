// Merge messages come from peers: a list of dictionaries is handed, in
// order, to a requester and to a responder of a small fixed folder. Each side
// stops at its first failure, which must carry a merge error code; every
// entry a side accepts has a path of safe names outside the control folder;
// a received have-pieces list reads over the tree without leaving its bytes.
// fuzz-max-len: 65536
#include <cstdint>
#include <cstring>
#include <memory>

#include "crypto/FolderKey.h"
#include "files/FilesAvailability.h"
#include "files/SyncFileEntry.h"
#include "files/SyncFileEntryTree.h"
#include "foundation/FoundationSettings.h"
#include "foundation/bencoding.h"
#include "sync/PeerHavePieces.h"
#include "sync/SyncFolderMergeController.h"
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
    for (const char* p : {"a", "a/b", "c"})
      put(*out.tree, *out.keys.rw, {.path = p, .type = SyncFileEntry::kFolder});
    for (const char* p : {"a/b/f1", "a/f2", "c/f3", "top"}) put(*out.tree, *out.keys.rw, {.path = p});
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

  uint8_t zero[20] = {};
  SyncFolderMergeController requester(f.tree.get(), false, SyncFolderMergeController::kRequester,
                                      f.keys.rw, qstring(kRoot), true, zero, 0x02000000, PeerID(zero));
  SyncFolderMergeController responder(f.tree.get(), false, SyncFolderMergeController::kResponder,
                                      f.keys.rw, qstring(kRoot), true, zero, 0x01040000, PeerID(zero));
  BencEntity first;
  requester.MakeInitialRequest(first);
  bool live[2] = {true, true};
  for (const BencEntity& m : *messages) {
    SyncFolderMergeController* sides[2] = {&requester, &responder};
    for (int i = 0; i < 2; i++) {
      if (!live[i]) continue;
      BencEntity message = m;
      BencEntity reply;
      bool ok = sides[i]->ProcessMessage(message, reply, nullptr, nullptr);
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
