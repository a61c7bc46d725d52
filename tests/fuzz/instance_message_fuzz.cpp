// Messages on the single instance's socket from a second start: what is
// taken holds at most the bounded number of non-empty arguments of bounded
// length without NULs, the desktop actions' paths are bounded absolute
// paths, it is written back and read again to the same request, and each
// argument is a link, a path or neither. The same bytes then go to a
// running instance's server on its socket, written in chunks of any size
// (their sizes drawn from the input) by a client that then ends its side:
// the server answers, takes the message exactly when the reader above
// does, and hands the handler that very request.
// fuzz-max-len: 70000
// fuzz-runs: 40000
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/LocalSocket.h"
#include "startup/InstanceChannel.h"
#include "startup/InstanceMessage.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// A running instance's server and what its handler was handed.
struct Running {
  InstanceServer server;
  std::mutex mutex;
  std::condition_variable handed;
  std::vector<InstanceRequest> requests;
  std::string path;
};

Running& running() {
  static Running* r = [] {
    auto* out = new Running;
    const std::string dir = fuzz::scratch_directory("instance_message");
    InstanceSocketPlace place;
    place.folder = (dir + "/run").c_str();
    place.path = (dir + "/run/instance.sock").c_str();
    out->path = place.path.c_str();
    CHECK(out->server.Start(place, [out](const InstanceRequest& request) {
      std::lock_guard<std::mutex> lock(out->mutex);
      out->requests.push_back(request);
      out->handed.notify_all();
    }));
    return out;
  }();
  return *r;
}

// Sends the bytes in chunks whose sizes come from the bytes themselves,
// ends the client's side and reads the server's answer to its end.
void hand_over(Running& r, const uint8_t* data, size_t size, bool taken, const InstanceRequest& request) {
  const int refused_before = r.server.refused();
  size_t handed_before;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    handed_before = r.requests.size();
  }
  int fd = -1;
  CHECK(local_connect(r.path, &fd) == 0);
  uint32_t state = static_cast<uint32_t>(size) * 2654435761u + 1;
  for (size_t at = 0; at < size;) {
    state = state * 1103515245u + 12345u + (at < size ? data[at] : 0);
    size_t n = 1 + (state >> 8) % (state & 0x100 ? 4096 : 16);
    if (n > size - at) n = size - at;
    if (local_write_all(fd, data + at, n, 10000) != 0) break;  // refused early
    at += n;
  }
  local_end_writing(fd);
  std::string answer;
  local_read_all(fd, 64, 10000, &answer);
  local_close(fd);
  CHECK(answer == (taken ? "ok" : "refused"));
  std::unique_lock<std::mutex> lock(r.mutex);
  if (taken) {
    CHECK(r.handed.wait_for(lock, std::chrono::seconds(10), [&] { return r.requests.size() > handed_before; }));
    CHECK(r.requests.size() == handed_before + 1 && r.requests.back() == request);
  } else {
    CHECK(r.requests.size() == handed_before);
    CHECK(r.server.refused() == refused_before + 1);
  }
}

void check_texts(const std::vector<qstring>& texts, size_t max, bool paths) {
  CHECK(texts.size() <= max);
  for (const qstring& a : texts) {
    CHECK(!a.empty() && a.size() <= kInstanceArgumentMax);
    CHECK(memchr(a.c_str(), '\0', a.size()) == nullptr);
    if (paths) CHECK(a[0] == '/');
    const InstanceArgumentKind kind = ClassifyInstanceArgument(a);
    if (kind == InstanceArgumentKind::kPath) CHECK(a[0] == '/');
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  InstanceRequest request;
  const bool taken = DecodeInstanceRequest(reinterpret_cast<const char*>(data), size, &request);
  // The reader of plain arguments agrees with the request reader.
  std::vector<qstring> args;
  CHECK(DecodeInstanceMessage(reinterpret_cast<const char*>(data), size, &args) == taken);
  if (!taken) {
    CHECK(request.empty());
    CHECK(args.empty());
    hand_over(running(), data, size, false, request);
    return 0;
  }
  CHECK(size <= kInstanceMessageMax);
  CHECK(args == request.args);
  check_texts(request.args, kInstanceArgumentsMax, false);
  check_texts(request.share, kInstanceActionPathsMax, true);
  check_texts(request.add, kInstanceActionPathsMax, true);
  qstring again;
  CHECK(EncodeInstanceRequest(request, &again));
  InstanceRequest back;
  CHECK(DecodeInstanceRequest(again.c_str(), again.size(), &back));
  CHECK(back == request);
  hand_over(running(), data, size, true, request);
  return 0;
}
