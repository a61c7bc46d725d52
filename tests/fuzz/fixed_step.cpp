// The fixed step of a fuzz target: the same work on every run and on any
// machine. Linked into every target; `target --fixed SEED RUNS MAX_LEN
// FAILED` with the kept inputs' paths on standard input (one a line) runs
// each kept input once, whole, then RUNS mutations of them made from SEED,
// each cut to MAX_LEN bytes. Nothing but these decides the inputs: no clock,
// no coverage, random numbers of our own. An input that fails is written to
// FAILED and named on standard error; at the end standard output gets
// "fixed: K kept inputs, R made from seed S, digest D", D a hash of the
// inputs made, so two runs can be seen to have made the same.
//
// libFuzzer calls LLVMFuzzerInitialize before anything else; a target that
// needs its own set-up defines FuzzTargetInitialize instead.
#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) void FuzzTargetInitialize();

namespace {

// An input that runs longer than this is a hang.
constexpr unsigned kHangSeconds = 300;

// splitmix64: the same numbers from the same seed everywhere.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  size_t Below(size_t n) { return n ? size_t(Next() % n) : 0; }

 private:
  uint64_t state_;
};

using Bytes = std::vector<uint8_t>;

// Values at the edges of lengths, counts and signs.
// clang-format off
constexpr uint64_t kInteresting[] = {
    0, 1, 2, 7, 8, 15, 16, 31, 32, 63, 64, 100, 127, 128, 255, 256, 512, 1000, 1024, 4096,
    32767, 32768, 65535, 65536, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x7FFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFF};
// clang-format on

uint64_t Interesting(Random& r) { return kInteresting[r.Below(std::size(kInteresting))]; }

void Put(Bytes& data, size_t at, const Bytes& chunk, bool insert) {
  if (insert) {
    data.insert(data.begin() + long(at), chunk.begin(), chunk.end());
  } else {
    if (data.size() < at + chunk.size()) data.resize(at + chunk.size());
    std::copy(chunk.begin(), chunk.end(), data.begin() + long(at));
  }
}

Bytes Slice(const Bytes& data, size_t at, size_t n) {
  if (at > data.size()) at = data.size();
  if (n > data.size() - at) n = data.size() - at;
  return Bytes(data.begin() + long(at), data.begin() + long(at + n));
}

bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }

void Mutate(Bytes& data, const std::vector<Bytes>& kept, Random& r) {
  const size_t n = data.size();
  switch (r.Below(10)) {
    case 0:  // a bit flipped
      if (n) data[r.Below(n)] ^= uint8_t(1u << r.Below(8));
      break;
    case 1:  // a random byte
      if (n) data[r.Below(n)] = uint8_t(r.Below(256));
      break;
    case 2: {  // random bytes inserted
      const size_t at = r.Below(n + 1);
      Bytes chunk(1 + r.Below(8));
      for (uint8_t& b : chunk) b = uint8_t(r.Below(256));
      Put(data, at, chunk, true);
      break;
    }
    case 3:  // a range erased
      if (n) {
        const size_t at = r.Below(n);
        data.erase(data.begin() + long(at), data.begin() + long(std::min(n, at + 1 + r.Below(16))));
      }
      break;
    case 4:  // a range copied over another place
      if (n) {
        const Bytes chunk = Slice(data, r.Below(n), 1 + r.Below(32));
        Put(data, r.Below(n), chunk, false);
      }
      break;
    case 5:  // a piece of another kept input
      if (!kept.empty()) {
        const Bytes& other = kept[r.Below(kept.size())];
        if (!other.empty()) {
          const Bytes chunk = Slice(other, r.Below(other.size()), 1 + r.Below(64));
          const size_t at = r.Below(n + 1);
          Put(data, at, chunk, r.Below(2) != 0);
        }
      }
      break;
    case 6: {  // an interesting number, 1, 2, 4 or 8 bytes of either order
      const size_t width = size_t(1) << r.Below(4);
      const uint64_t value = Interesting(r);
      const bool little = r.Below(2) != 0;
      Bytes chunk(width);
      for (size_t i = 0; i < width; i++) chunk[little ? i : width - 1 - i] = uint8_t(value >> (8 * i));
      const size_t at = r.Below(n + 1);
      Put(data, at, chunk, r.Below(2) != 0);
      break;
    }
    case 7: {  // a decimal number in the text changed, or one inserted
      std::vector<size_t> digits;
      for (size_t i = 0; i < n; i++)
        if (IsDigit(data[i])) digits.push_back(i);
      const uint64_t value = Interesting(r);
      const std::string text = std::to_string(value + r.Below(3) - 1);
      const Bytes number(text.begin(), text.end());
      if (digits.empty()) {
        Put(data, r.Below(n + 1), number, true);
      } else {
        const size_t at = digits[r.Below(digits.size())];
        size_t end = at;
        while (end < n && IsDigit(data[end])) end++;
        data.erase(data.begin() + long(at), data.begin() + long(end));
        Put(data, at, number, true);
      }
      break;
    }
    case 8:  // cut short
      if (n) data.resize(r.Below(n));
      break;
    case 9:  // a range repeated
      if (n) {
        const size_t at = r.Below(n);
        const Bytes chunk = Slice(data, at, 1 + r.Below(16));
        Bytes repeated;
        for (size_t i = 1 + r.Below(8); i > 0; i--) repeated.insert(repeated.end(), chunk.begin(), chunk.end());
        Put(data, at, repeated, true);
      }
      break;
  }
}

// What a failure reports: the input that ran, where it came from.
const uint8_t* g_data = nullptr;
size_t g_size = 0;
char g_origin[4200];
const char* g_failed_path = "";

// Async-signal-safe: writes the input and names it.
void WriteFailedInput(const char* why) {
  int fd = open(g_failed_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    for (size_t at = 0; at < g_size;) {
      ssize_t n = write(fd, g_data + at, g_size - at);
      if (n <= 0) break;
      at += size_t(n);
    }
    close(fd);
  }
  const char* parts[] = {"fixed: ", g_origin, " ", why, "; the input is in ", g_failed_path, "\n"};
  for (const char* p : parts) (void)!write(2, p, strlen(p));
}

void OnDeath() {
  if (g_data || g_size) WriteFailedInput("failed");
}

void OnSignal(int sig) {
  WriteFailedInput(sig == SIGALRM ? "ran too long (a hang)" : "failed");
  signal(sig, SIG_DFL);
  raise(sig);
}

void RunOne(const Bytes& input) {
  // A copy of its own, so that reading past the end is caught.
  Bytes copy(input);
  g_data = copy.data();
  g_size = copy.size();
  alarm(kHangSeconds);
  LLVMFuzzerTestOneInput(copy.data(), copy.size());
  alarm(0);
  g_data = nullptr;
  g_size = 0;
}

int RunFixed(uint64_t seed, uint64_t runs, size_t max_len, const char* failed_path) {
  g_failed_path = failed_path;
  __sanitizer_set_death_callback(OnDeath);
  for (int sig : {SIGILL, SIGABRT, SIGALRM}) signal(sig, OnSignal);

  std::vector<std::string> names;
  for (std::string line; std::getline(std::cin, line);)
    if (!line.empty()) names.push_back(line);
  std::vector<Bytes> kept;
  for (const std::string& name : names) {
    std::ifstream f(name, std::ios::binary);
    if (!f) {
      fprintf(stderr, "fixed: cannot read %s: %s\n", name.c_str(), strerror(errno));
      return 1;
    }
    kept.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }

  for (size_t i = 0; i < kept.size(); i++) {
    snprintf(g_origin, sizeof g_origin, "kept input %s", names[i].c_str());
    RunOne(kept[i]);
  }
  Random r(seed);
  uint64_t digest = 0xCBF29CE484222325ull;  // FNV-1a over each input's size and bytes
  auto hash = [&digest](uint8_t b) { digest = (digest ^ b) * 0x100000001B3ull; };
  for (uint64_t run = 0; run < runs; run++) {
    Bytes input = kept.empty() ? Bytes() : kept[r.Below(kept.size())];
    for (size_t m = 1 + r.Below(5); m > 0; m--) Mutate(input, kept, r);
    if (input.size() > max_len) input.resize(max_len);
    for (int i = 0; i < 8; i++) hash(uint8_t(uint64_t(input.size()) >> (8 * i)));
    for (uint8_t b : input) hash(b);
    snprintf(g_origin, sizeof g_origin, "input %" PRIu64 " made from seed %" PRIu64, run, seed);
    RunOne(input);
  }
  printf("fixed: %zu kept inputs, %" PRIu64 " made from seed %" PRIu64 ", digest %016" PRIx64 "\n", kept.size(), runs,
         seed, digest);
  fflush(stdout);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  if (FuzzTargetInitialize) FuzzTargetInitialize();
  if (*argc == 6 && strcmp((*argv)[1], "--fixed") == 0) {
    char** a = *argv;
    exit(RunFixed(strtoull(a[2], nullptr, 10), strtoull(a[3], nullptr, 10), strtoull(a[4], nullptr, 10), a[5]));
  }
  return 0;
}
