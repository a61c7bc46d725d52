// In a selective folder every name seen on disk is looked up through the
// placeholder mapping: a placeholder file resolves to the entry it stands
// for. Whatever names appear there (a peer's names come back as files, and
// the user may name anything), the look-up answers null or the one entry of
// the name with its placeholder suffix taken off; every entry is found under
// its own placeholder name; and the suffix of any name comes off again
// exactly. Against a small tree of a folder that is not watched.
// fuzz-max-len: 4096
// fuzz-runs: 200000
#include <sys/stat.h>

#include <memory>
#include <string>

#include "crypto/FolderKey.h"
#include "files/FilesControllerListener.h"
#include "files/FilesControllerStrategy.h"
#include "files/PlaceholderNames.h"
#include "files/SyncFileEntry.h"
#include "files/SyncFileEntryTree.h"
#include "files/SyncFilesController.h"
#include "foundation/codecs.h"
#include "runtime/CoreLock.h"
#include "runtime/SettingsRecords.h"
#include "runtime/settings.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

const char* const kTree[][2] = {
    {"docs", "d"}, {"docs/report.pdf", "f"}, {"docs/a.qvs", "f"},          {"notes", "f"}, {"x.qvsd", "f"},
    {"pics", "d"}, {"pics/sub", "d"},        {"pics/sub/b.png.qvsi", "f"},
};

struct Folder {
  std::shared_ptr<SyncFilesController> controller;
  std::string root;
};

Folder& folder() {
  static Folder f = [] {
    Folder made;
    const std::string dir = fuzz::scratch_directory("placeholder_paths");
    made.root = dir + "/folder";
    mkdir(made.root.c_str(), 0755);
    mkdir((dir + "/storage").c_str(), 0700);
    SetStoragePath((dir + "/storage").c_str());
    g_settings.enable_placeholders = true;
    uint8_t raw[20];
    for (int i = 0; i < 20; i++) raw[i] = static_cast<uint8_t>(i * 7 + 3);
    std::shared_ptr<FolderKey> key = CreateUnmanagedFolderKey(("D" + std::string(base32_encode(raw, 20))).c_str());
    CHECK(key);
    CoreLock lock;
    made.controller = SyncFilesController::Create(SyncFilesController::kPlainController);
    made.controller->Init(made.root.c_str(), key, false, true, FilesControllerListenerStub::Instance(), nullptr);
    CHECK(made.controller->GetStrategy() && made.controller->GetStrategy()->UsesPlaceholders());
    for (const auto& row : kTree) {
      int type = row[1][0] == 'd' ? SyncFileEntry::kFolder : SyncFileEntry::kFile;
      SyncFileEntry entry(*key, PathVector(qstring(row[0])), qstring(made.root.c_str()), type);
      entry.UpdatePlaceholderExtension();
      CHECK(made.controller->GetTree()->AddOrUpdateEntry(entry));
    }
    return made;
  }();
  return f;
}

void check_suffix_round_trip(const std::string& name) {
  // A bare suffix is no placeholder name (it names nothing).
  for (bool is_folder : {false, true}) {
    if (name.empty()) break;
    const qstring suffix = GetPlaceholderSuffix(name.c_str(), is_folder);
    const std::string with = name + suffix.c_str();
    CHECK(IsPlaceholderPath(with.c_str()));
    CHECK(std::string(RemovePlaceholderSuffix(with.c_str()).c_str()) == name);
  }
  const std::string stripped = RemovePlaceholderSuffix(name.c_str()).c_str();
  if (!IsPlaceholderPath(name.c_str())) {
    CHECK(stripped == name);
  } else {
    CHECK(name.compare(0, stripped.size(), stripped) == 0);
    CHECK(name.size() - stripped.size() == 4 || name.size() - stripped.size() == 5);
    CHECK(name.compare(stripped.size(), 4, ".qvs") == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Folder& f = folder();
  fuzz::Input in(data, size);
  CoreLock lock;
  FilesControllerStrategy* strategy = f.controller->GetStrategy().get();
  while (!in.done()) {
    // A name as it appears on disk, or one of the tree's with a suffix.
    std::string name;
    if (in.byte() % 4 == 0) {
      const auto& row = kTree[in.byte() % (sizeof kTree / sizeof kTree[0])];
      SyncFileEntry* e = f.controller->FindEntry(row[0]);
      CHECK(e);
      name = std::string(row[0]) + e->GetPlaceholderExtension().c_str();
      CHECK(strategy->FindEntryByPath((f.root + "/" + name).c_str()) == e);
      name += in.piece();
    } else {
      name = in.piece();
    }
    // Names on disk hold no NUL byte.
    name = name.substr(0, name.find('\0'));
    check_suffix_round_trip(name);
    SyncFileEntry* found = strategy->FindEntryByPath((f.root + "/" + name).c_str());
    if (!found) continue;
    // Compared by components: the look-up takes "a//b" for "a/b".
    const auto& logical = PathVector(found->GetLogicalPath()).tokens;
    CHECK(logical == PathVector(RemovePlaceholderSuffix(name.c_str())).tokens ||
          logical == PathVector(qstring(name.c_str())).tokens);
  }
  return 0;
}
