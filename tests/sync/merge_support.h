// Two merge controllers wired back to back: every message is bencoded, may
// be changed in transit, parsed on the other side and answered there, and
// the entries a side accepts are placed in its tree as its files controller
// would. Also builds signed entries with exactly the version fields a case
// needs. Shared by the merge tests, the merge fuzz target and the benchmark
// (no test framework here).
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "crypto/FolderKey.h"
#include "files/SyncFileEntry.h"
#include "files/SyncFileEntryTree.h"
#include "foundation/FoundationSettings.h"
#include "foundation/bencoding.h"
#include "foundation/codecs.h"
#include "sync/ConcurrentMergeController.h"
#include "sync/SyncFolderMergeController.h"

namespace merge_test {

constexpr const char* kRoot = "/data/merge";

// The read-write key of a third-generation folder and its read-only form.
struct Keys {
  std::shared_ptr<FolderKey> rw, ro;
};

inline Keys folder_keys(uint8_t seed = 9) {
  uint8_t raw[20];
  for (int i = 0; i < 20; i++) raw[i] = static_cast<uint8_t>(i * 13 + seed);
  Keys k;
  k.rw = CreateUnmanagedFolderKey(("D" + std::string(base32_encode(raw, 20))).c_str());
  k.ro = CreateUnmanagedFolderKey(k.rw->GetSecret()->GetReadOnlyText().c_str());
  return k;
}

// One version of one entry, as a peer would describe it.
struct Version {
  std::string path;  // "a/b/c"
  int type = SyncFileEntry::kFile;
  int64_t time = 1700000000;
  int64_t otime = 0;
  uint8_t owner = 0xAB;    // the owner id: 20 bytes of this value
  uint8_t content = 0x11;  // the content hash: 20 bytes of this value
  int state = SyncFileEntry::kCreated;
};

// The dictionary a peer sends for that version; `raw_path`, when given,
// replaces the path components byte for byte (names no entry may have).
inline BencEntity version_dict(const Version& v, const std::vector<std::string>* raw_path = nullptr) {
  BencEntity outer;
  outer.init_dict();
  BencEntity* m = outer.set_dict("main");
  BencEntity* p = m->set_list("path");
  if (raw_path) {
    for (const std::string& n : *raw_path) p->list_append_string(n.data(), int64_t(n.size()));
  } else {
    PathVector names{qstring(v.path.c_str())};
    for (const qstring& n : names.tokens) p->list_append_string(n.c_str());
  }
  m->set_int("state", v.state);
  m->set_int64("time", v.time);
  // The form carries an empty file as a file of size 0.
  m->set_int("type", v.type == SyncFileEntry::kEmpty ? SyncFileEntry::kFile : v.type);
  if (v.otime) m->set_int64("otime", v.otime);
  uint8_t id[20];
  memset(id, v.owner, sizeof id);
  m->set_string("owner", id, 20);
  if (v.type == SyncFileEntry::kFile) {
    m->set_int64("mtime", v.time - 100);
    m->set_int64("size", 65536);
    uint8_t h[20];
    memset(h, v.content, sizeof h);
    m->set_string("hash", h, 20);
    m->set_int("npieces", 1);
  }
  if (v.type == SyncFileEntry::kEmpty) {
    m->set_int64("mtime", v.time - 100);
    m->set_int64("size", 0);
  }
  if (v.type == SyncFileEntry::kSymlink) m->set_string("link", "target");
  if (v.type != SyncFileEntry::kSymlink) m->set_int64("perm", 420);
  return outer;
}

// The entry of that version, signed with `signer` (a read-write key).
inline std::unique_ptr<SyncFileEntry> make_entry(const FolderKey& signer, const Version& v) {
  BencEntity outer = version_dict(v);
  auto e = std::make_unique<SyncFileEntry>(signer, qstring(kRoot), outer, false);
  signer.SignEntry(*e, false);
  return e;
}

// Places the version in the tree (folders above it must be there).
inline SyncFileEntry* put(SyncFileEntryTree& tree, const FolderKey& signer, const Version& v) {
  auto e = make_entry(signer, v);
  return e->GetState() == SyncFileEntry::kInvalid ? nullptr : tree.AddOrUpdateEntry(*e);
}

inline std::string bytes_of(const BencEntity& v) {
  CharBuffer out;
  v.serialize_to(out);
  return std::string(out.begin(), static_cast<size_t>(out.size()));
}

// One message that went across.
struct Sent {
  bool from_requester;
  std::string m;
  size_t bytes;
  int64_t files;  // elements of "files"
  bool more;
};

struct Outcome {
  std::vector<Sent> trace;
  bool requester_failed = false;
  bool responder_failed = false;
  size_t bytes = 0;
  size_t accepted_by_requester = 0;
  size_t accepted_by_responder = 0;

  int Count(const std::string& m, bool from_requester) const {
    int n = 0;
    for (const Sent& s : trace) n += s.m == m && s.from_requester == from_requester;
    return n;
  }
  // "get_root>root>..." with ">" before the requester's and "<" before the
  // responder's messages (the first has none).
  std::string Flow() const {
    std::string out;
    for (const Sent& s : trace) {
      if (!out.empty()) out += s.from_requester ? ">" : "<";
      out += s.m;
    }
    return out;
  }
};

// Two sides of one merge. Each side has its tree and controller; the
// responder's may be replaced before the run.
class BackToBack {
 public:
  // Called with each message before the other side parses it.
  using Tamper = std::function<void(bool from_requester, BencEntity& message)>;
  // Called before a side receives a message (the side's own tree may change).
  using Before = std::function<void(bool to_requester, const std::string& m)>;

  BackToBack(SyncFileEntryTree& requester_tree, SyncFileEntryTree& responder_tree,
             std::shared_ptr<FolderKey> requester_key, std::shared_ptr<FolderKey> responder_key,
             bool want_have_pieces = false, uint32_t peer_version = 0x02000000, const uint8_t* requester_prev = nullptr,
             const uint8_t* responder_prev = nullptr)
      : requester_tree_(requester_tree), responder_tree_(responder_tree) {
    static const uint8_t zero[20] = {};
    uint8_t q[20], r[20];
    memset(q, 0x51, sizeof q);
    memset(r, 0x52, sizeof r);
    requester = std::make_unique<SyncFolderMergeController>(
        &requester_tree, false, SyncFolderMergeController::kRequester, requester_key, qstring(kRoot), want_have_pieces,
        requester_prev ? requester_prev : zero, peer_version, PeerID(r));
    responder = std::make_unique<SyncFolderMergeController>(
        &responder_tree, false, SyncFolderMergeController::kResponder, responder_key, qstring(kRoot), true,
        responder_prev ? responder_prev : zero, peer_version, PeerID(q));
  }

  Outcome Run(const Tamper& tamper = nullptr, const Before& before = nullptr, bool apply = true) {
    Outcome out;
    BencEntity message;
    requester->MakeInitialRequest(message);
    bool to_requester = false;
    for (int turn = 0; turn < 1000000; turn++) {
      if (tamper) tamper(!to_requester, message);
      std::string bytes = bytes_of(message);
      Sent s{!to_requester, std::string(message.get_string("m").c_str()), bytes.size(), -1, false};
      if (BencEntity* files = message.get_list("files")) s.files = files->list_size();
      s.more = message.find("more") != nullptr;
      out.trace.push_back(s);
      out.bytes += bytes.size();
      BencEntity received;
      received.parse(bytes.data(), bytes.data() + bytes.size());
      if (before) before(to_requester, s.m);
      SyncFolderMergeController& side = to_requester ? *requester : *responder;
      BencEntity reply;
      bool ok = side.ProcessMessage(received, reply, to_requester ? requester_gate : responder_gate,
                                    to_requester ? requester_request : responder_request);
      size_t taken = Take(side, to_requester ? requester_tree_ : responder_tree_, apply,
                          to_requester ? kept_by_requester : kept_by_responder);
      (to_requester ? out.accepted_by_requester : out.accepted_by_responder) += taken;
      if (!ok) (to_requester ? out.requester_failed : out.responder_failed) = true;
      if (!reply.find("m")) break;
      // A failing side still sends what it filled in; then the exchange is
      // over whatever the other side answers.
      message = std::move(reply);
      bool last = !ok;
      to_requester = !to_requester;
      if (last) {
        if (tamper) tamper(!to_requester, message);
        std::string b = bytes_of(message);
        out.trace.push_back({!to_requester, std::string(message.get_string("m").c_str()), b.size(), -1, false});
        BencEntity parsed;
        parsed.parse(b.data(), b.data() + b.size());
        SyncFolderMergeController& other = to_requester ? *requester : *responder;
        BencEntity ignored;
        if (!other.ProcessMessage(parsed, ignored, nullptr, nullptr))
          (to_requester ? out.requester_failed : out.responder_failed) = true;
        break;
      }
    }
    return out;
  }

  std::unique_ptr<SyncFolderMergeController> requester, responder;
  ConcurrentMergeController* requester_gate = nullptr;
  ConcurrentMergeController* responder_gate = nullptr;
  SyncTcpReq* requester_request = nullptr;
  SyncTcpReq* responder_request = nullptr;
  // With `keep`, what each side accepted (also when not placed).
  bool keep = false;
  std::vector<std::unique_ptr<SyncFileEntry>> kept_by_requester, kept_by_responder;

 private:
  // The side's accepted entries, placed in its tree in arrival order.
  size_t Take(SyncFolderMergeController& side, SyncFileEntryTree& tree, bool apply,
              std::vector<std::unique_ptr<SyncFileEntry>>& kept) {
    std::vector<std::unique_ptr<SyncFileEntry>> entries = side.TakeAcceptedEntries();
    size_t n = entries.size();
    if (apply)
      for (auto& e : entries) tree.AddOrUpdateEntry(*e);
    if (keep)
      for (auto& e : entries) kept.push_back(std::move(e));
    return n;
  }

  SyncFileEntryTree& requester_tree_;
  SyncFileEntryTree& responder_tree_;
};

}  // namespace merge_test
