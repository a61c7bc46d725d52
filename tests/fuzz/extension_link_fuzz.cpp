// Messages of a file-manager plugin on the link's socket, one after another
// against the linker with a small status table: only the plugin's six
// names are taken, every path a request hands on is absolute, bounded and
// without a NUL, nothing is removed from every device without the user's
// yes, and statuses are kept only for shown files.
// fuzz-max-len: 16384
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "shell/FinderExtensionLinker.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

struct Source : ExtensionStatusSource {
  bool StatusOf(const qstring& path, int32_t* s) override {
    if (path.size() < 3 || path[1] != 'f') return false;
    *s = static_cast<int32_t>(path.size() % 104) - 1;
    return true;
  }
  std::vector<ExtensionFolder> Folders() override { return {{"/f", true, false}}; }
};

struct Requests : ExtensionRequests {
  int removed_completely = 0;
  int asked = 0;
  static void Check(const qstring& p) {
    CHECK(!p.empty() && p[0] == '/' && p.size() <= FinderExtensionLinker::kMaxPathLength);
    CHECK(memchr(p.c_str(), '\0', p.size()) == nullptr);
  }
  void SelectiveSyncPath(const qstring& p) override { Check(p); }
  void RemoveSyncFile(const qstring& p, bool all) override {
    Check(p);
    if (all) removed_completely++;
  }
  int32_t StopDownloadingFile(const qstring& p) override {
    Check(p);
    return p.size() % 2;
  }
  void ConfirmRemoveCompletely(const std::vector<qstring>& paths, std::function<void(bool)>) override {
    CHECK(paths.size() <= FinderExtensionLinker::kMaxPaths);
    asked++;  // never answered
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Source source;
  Requests requests;
  int posts = 0;
  FinderExtensionLinker linker(&source, [&](const char*, const BencEntity*) { posts++; });
  linker.SetRequests(&requests);
  linker.Start(0);
  // The input is several messages, each after a 2-byte length.
  int64_t now = 1000;
  size_t at = 0;
  while (at + 2 <= size) {
    size_t n = static_cast<size_t>(data[at]) << 8 | data[at + 1];
    at += 2;
    if (n > size - at) n = size - at;
    linker.HandleMessage(reinterpret_cast<const char*>(data + at), n, now);
    at += n;
    now += 100;
    linker.Tick(now);
  }
  CHECK(requests.removed_completely == 0);
  for (const auto& [path, status] : linker.statuses()) {
    CHECK(!path.empty() && path[0] == '/');
    CHECK(status >= -1 && status <= 102);
  }
  linker.Tick(now + FinderExtensionLinker::kPublishDelayMs);
  CHECK(linker.DueMs() == 0);
  return 0;
}
