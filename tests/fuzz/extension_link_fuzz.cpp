// Messages of a file-manager plugin on the link's socket, one after another
// against the linker with a small status table: only the plugin's six
// names are taken, every path a request hands on is absolute, bounded and
// without a NUL, nothing is removed from every device without the user's
// yes, and statuses are kept only for shown files. The same messages then
// go to the link's server on its socket, each after its 4-byte length (an
// empty one as a length of 0, one of 65535 bytes as a length past the
// bound with nothing after it), written in chunks of any size (their sizes
// drawn from the input) by a plugin that then ends its side: the server
// drops the plugin exactly when a length is 0 or past the bound, closes
// the connection either way, and what it wrote is whole messages.
// fuzz-max-len: 16384
// fuzz-runs: 40000
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/LocalSocket.h"
#include "shell/ExtensionLinkServer.h"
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
  std::atomic<int> removed_completely{0};
  std::atomic<int> asked{0};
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

// The link's server on a socket of its own, with the same table.
struct Served {
  Source source;
  Requests requests;
  ExtensionLinkServer server{&source};
  std::string path;
};

Served& served() {
  static Served* s = [] {
    auto* out = new Served;
    out->path = fuzz::scratch_directory("extension_link") + "/run/extension.sock";
    out->server.linker().SetRequests(&out->requests);
    CHECK(out->server.Start(out->path.c_str()));
    return out;
  }();
  return *s;
}

void put_be32(std::string& out, uint32_t n) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(n >> shift);
}

// The input's messages framed for the socket, written in chunks by a plugin
// that then ends its side and reads everything the server wrote.
void through_socket(const uint8_t* data, size_t size) {
  Served& s = served();
  std::string stream;
  bool bad = false;
  for (size_t at = 0; at + 2 <= size && !bad;) {
    size_t n = static_cast<size_t>(data[at]) << 8 | data[at + 1];
    at += 2;
    if (n == 0xFFFF) {
      put_be32(stream, ExtensionLinkServer::kMaxFrame + 1);
      bad = true;
      break;
    }
    if (n > size - at) n = size - at;
    put_be32(stream, static_cast<uint32_t>(n));
    stream.append(reinterpret_cast<const char*>(data + at), n);
    at += n;
    bad = n == 0;
  }
  const int dropped_before = s.server.dropped();
  int fd = -1;
  CHECK(local_connect(s.path, &fd) == 0);
  uint32_t state = static_cast<uint32_t>(size) * 2654435761u + 7;
  for (size_t at = 0; at < stream.size();) {
    state = state * 1103515245u + 12345u + static_cast<uint8_t>(stream[at]);
    size_t n = 1 + (state >> 8) % (state & 0x100 ? 2048 : 8);
    if (n > stream.size() - at) n = stream.size() - at;
    if (local_write_all(fd, stream.data() + at, n, 10000) != 0) break;  // dropped already
    at += n;
  }
  local_end_writing(fd);
  std::string got;
  CHECK(local_read_all(fd, 1 << 24, 10000, &got) == 0);
  local_close(fd);
  CHECK(s.server.dropped() == dropped_before + (bad ? 1 : 0));
  for (size_t at = 0; at < got.size();) {
    CHECK(got.size() - at >= 4);
    const size_t n = static_cast<size_t>(static_cast<uint8_t>(got[at])) << 24 |
                     static_cast<size_t>(static_cast<uint8_t>(got[at + 1])) << 16 |
                     static_cast<size_t>(static_cast<uint8_t>(got[at + 2])) << 8 | static_cast<uint8_t>(got[at + 3]);
    CHECK(n > 0 && n <= ExtensionLinkServer::kMaxFrame && got.size() - at - 4 >= n);
    at += 4 + n;
  }
  CHECK(s.requests.removed_completely == 0);
}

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
  through_socket(data, size);
  return 0;
}
