// The interface's shared stores of the master folder: a JSON change from the
// interface or the developer API, and entry files another device wrote. The
// input is the change text, then pairs of (file name, file bytes) placed in
// the store's directory. What is kept is only ever a name inside that
// directory; a store saved and loaded again holds the same data; its export
// is JSON that reads back.
// fuzz-max-len: 8192
// fuzz-runs: 4000
#include <unistd.h>

#include <cstdint>
#include <string>

#include "foundation/BencJson.h"
#include "foundation/FileUtil.h"
#include "foundation/bencoding.h"
#include "identity/MdRecordFile.h"
#include "identity/MdSharedStorage.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

void CheckKeys(const MdSharedStorage& store) {
  for (const auto& [key, entry] : store.Entries()) CHECK(IsRecordFileName(key));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string root = fuzz::scratch_directory("md_shared_storage");
  fuzz::remove_tree(root + "/store");
  fuzz::remove_tree(root + "/.sync");
  mkdir((root + "/store").c_str(), 0700);
  fuzz::Input in(data, size);
  const std::string change = in.piece();
  fuzz::write_files_from(in, root + "/store");

  MdSharedStorage store(kMdAreaLocalStorage);
  store.Load(root.c_str(), "store");
  CheckKeys(store);
  store.ApplyJsonChangeFailed(change.c_str());
  CheckKeys(store);
  CHECK(store.Save(root.c_str(), "store"));
  for (const auto& [key, entry] : store.Entries()) CHECK(!entry.IsDirty() && !entry.erased);

  MdSharedStorage again(kMdAreaLocalStorage);
  again.Load(root.c_str(), "store");
  CheckKeys(again);
  for (const auto& [key, entry] : store.Entries()) {
    auto it = again.Entries().find(key);
    CHECK(it != again.Entries().end() && it->second.data == entry.data);
  }
  // Nothing was written beside the store's directory and the writer's own.
  std::vector<qstring> names;
  list_directory(names, root.c_str(), true);
  for (const qstring& name : names) CHECK(name == "store" || name == ".sync");

  const qstring json = again.ExportJson();
  BencJson read(json.c_str(), static_cast<int64_t>(json.size()));
  CHECK(read.last_status() == 0 && read.result().list_size() == 1 && read.result().list_at(0)->is_dict());
  return 0;
}
