// File identifiers from API requests: any text is decoded, or refused
// undecoded when it could stand for more than 4 KiB of path; a decoded path
// is looked up in a small tree, and a node found that way gives an
// identifier of its own that leads back to the same node.
// fuzz-max-len: 8192
// fuzz-runs: 100000
#include <cstring>
#include <memory>
#include <string>

#include "api/FilePathIds.h"
#include "crypto/FolderKey.h"
#include "files/SyncFileEntry.h"
#include "files/SyncFileEntryTree.h"
#include "foundation/codecs.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

const char kRoot[] = "/fuzz/folder";

const char* const kTree[][2] = {
    {"docs", "d"}, {"docs/report.pdf", "f"},        {"docs/2024", "d"}, {"docs/2024/a b", "f"}, {"top", "f"},
    {"pics", "d"}, {"pics/\xc3\xa9t\xc3\xa9", "f"},
};

SyncFileEntryTree& tree() {
  static SyncFileEntryTree* made = [] {
    uint8_t raw[20];
    for (int i = 0; i < 20; i++) raw[i] = static_cast<uint8_t>(i * 7 + 3);
    std::shared_ptr<FolderKey> key = CreateUnmanagedFolderKey(("A" + std::string(base32_encode(raw, 20))).c_str());
    CHECK(key);
    auto* t = new SyncFileEntryTree(qstring(kRoot));
    const uint8_t hash[20] = {1};
    for (const auto& row : kTree) {
      SyncFileEntry* placed =
          row[1][0] == 'd'
              ? t->AddOrUpdateEntry(SyncFileEntry(*key, PathVector(qstring(row[0])), kRoot, SyncFileEntry::kFolder))
              : t->AddOrUpdateEntry(
                    SyncFileEntry(*key, PathVector(qstring(row[0])), kRoot, hash, 1, 10, SyncFileEntry::kFile));
      CHECK(placed);
    }
    return t;
  }();
  return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  qstring path = "untouched";
  if (!DecodeFileId(text.c_str(), &path)) {
    // Refused only when the characters that carry bits are too many.
    size_t significant = 0;
    for (size_t i = 0; i < text.size() && text[i] && text[i] != '='; i++)
      if (!strchr("\t\n\v\r ", text[i])) significant++;
    CHECK(significant * 3 / 4 > kMaxFileIdPathLength);
    CHECK(path == "untouched");
    return 0;
  }
  CHECK(path.size() <= kMaxFileIdPathLength);
  CHECK(path.find('\0') == qstring::npos);
  SyncNode* node = FindFileNode(tree(), path);
  if (!node) return 0;
  const qstring id = EncodeFileId(node);
  CHECK(id.find_first_of("+/=") == qstring::npos);
  qstring again;
  CHECK(DecodeFileId(id.c_str(), &again));
  CHECK(again == FileTreeAbsolutePath(node));
  CHECK(FindFileNode(tree(), again) == node);
  return 0;
}
