// The system random source with its device fallback, and the process-wide
// MT19937 generator under a mutex.
#include "foundation/Random.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/Clock.h"
#include "foundation/Mutex.h"
#include "foundation/hashes.h"
#include "platform/OsRandom.h"

namespace {

// Reads until `size` bytes arrive, retrying reads cut short by a signal. It stops at end of data,
// at a read error or at an empty non-blocking read, and returns the bytes actually read, which may
// be fewer than asked.
size_t read_device(int fd, unsigned char* p, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = read(fd, p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end, error, or a non-blocking device without entropy
    done += static_cast<size_t>(n);
  }
  return done;
}

}  // namespace

size_t random_bytes_from_devices(void* buffer, size_t size, const char* primary, const char* fallback) {
  // Only the fallback gets O_NONBLOCK, so a fallback short of entropy returns a short count
  // instead of waiting; O_CLOEXEC keeps the descriptor out of child processes.
  int fd = open(primary, O_RDONLY | O_CLOEXEC);
  if (fd < 0) fd = open(fallback, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return 0;
  size_t n = read_device(fd, static_cast<unsigned char*>(buffer), size);
  close(fd);
  return n;
}

size_t random_bytes(void* buffer, size_t size) {
  // A negative result counts as zero bytes, so the devices then fill the whole buffer; after a
  // partial system read they fill only the rest. Example: asking 20 and getting 12 reads the
  // remaining 8 from offset 12 and returns 12 plus what the devices gave.
  long n = os_random_bytes(buffer, size);
  if (n < 0) n = 0;
  size_t got = static_cast<size_t>(n);
  if (got == size) return got;
  return got + random_bytes_from_devices(static_cast<unsigned char*>(buffer) + got, size - got, "/dev/urandom",
                                         "/dev/random");
}

// ---------------------------------------------------------------------------
// MT19937

namespace {

constexpr int kN = 624;
constexpr int kM = 397;
constexpr uint32_t kMatrixA = 0x9908B0DFu;
constexpr uint32_t kUpper = 0x80000000u;
constexpr uint32_t kLower = 0x7FFFFFFFu;

struct Generator {
  Mutex mutex;
  uint32_t mt[kN];
  int index = kN + 1;  // kN + 1: not seeded yet

  void init_genrand(uint32_t s) {
    mt[0] = s;
    for (int i = 1; i < kN; i++) mt[i] = 1812433253u * (mt[i - 1] ^ (mt[i - 1] >> 30)) + static_cast<uint32_t>(i);
    index = kN;
  }

  void init_by_array(const uint32_t* key, size_t len) {
    init_genrand(19650218u);
    int i = 1;
    size_t j = 0;
    // The key loop runs max(len, 624) times, so every state word is mixed and every key word is
    // used. With len 0 each key word reads as 0 and j goes back to 0 at once, so the key is never
    // indexed.
    size_t k = len > static_cast<size_t>(kN) ? len : kN;
    for (; k; k--) {
      uint32_t kj = len ? key[j] : 0;
      mt[i] = (mt[i] ^ ((mt[i - 1] ^ (mt[i - 1] >> 30)) * 1664525u)) + kj + static_cast<uint32_t>(j);
      i++;
      j++;
      if (i >= kN) {
        mt[0] = mt[kN - 1];
        i = 1;
      }
      if (j >= len) j = 0;
    }
    for (k = kN - 1; k; k--) {
      mt[i] = (mt[i] ^ ((mt[i - 1] ^ (mt[i - 1] >> 30)) * 1566083941u)) - static_cast<uint32_t>(i);
      i++;
      if (i >= kN) {
        mt[0] = mt[kN - 1];
        i = 1;
      }
    }
    mt[0] = 0x80000000u;
    index = kN;
  }

  void refill() {
    static const uint32_t mag01[2] = {0, kMatrixA};
    int kk = 0;
    for (; kk < kN - kM; kk++) {
      uint32_t y = (mt[kk] & kUpper) | (mt[kk + 1] & kLower);
      mt[kk] = mt[kk + kM] ^ (y >> 1) ^ mag01[y & 1];
    }
    for (; kk < kN - 1; kk++) {
      uint32_t y = (mt[kk] & kUpper) | (mt[kk + 1] & kLower);
      mt[kk] = mt[kk + (kM - kN)] ^ (y >> 1) ^ mag01[y & 1];
    }
    uint32_t y = (mt[kN - 1] & kUpper) | (mt[0] & kLower);
    mt[kN - 1] = mt[kM - 1] ^ (y >> 1) ^ mag01[y & 1];
    index = 0;
  }

  // Caller holds the mutex and the generator is seeded.
  uint32_t next() {
    // The index reaches kN at seeding or after 624 outputs, and then all 624 words are regenerated
    // at once. seed_once must run first, because the unseeded marker kN + 1 would also pass this
    // test.
    if (index >= kN) refill();
    uint32_t y = mt[index++];
    y ^= y >> 11;
    y ^= (y << 7) & 0x9D2C5680u;
    y ^= (y << 15) & 0xEFC60000u;
    y ^= y >> 18;
    return y;
  }
};

Generator& generator() {
  static Generator* g = new Generator;  // never destroyed: used until exit
  return *g;
}

void seed_words(uint32_t words[5]) {
  unsigned char bytes[20];
  // When the system gives fewer than 20 bytes, the process id and both clocks take their place, so
  // seeding never fails. Either way the 20 bytes pass through SHA-1 into five 32-bit words.
  if (random_bytes(bytes, sizeof bytes) < sizeof bytes) {
    int64_t sec = 0, usec = 0;
    get_time_of_day(&sec, &usec);
    uint32_t fill[5] = {static_cast<uint32_t>(getpid()), static_cast<uint32_t>(sec), static_cast<uint32_t>(sec >> 32),
                        static_cast<uint32_t>(usec), static_cast<uint32_t>(get_microseconds64())};
    memcpy(bytes, fill, sizeof bytes);
  }
  SHA1Hasher sha;
  sha.update(bytes, sizeof bytes);
  memcpy(words, sha.finish(), 20);
}

// Seeds the generator from the system on its first use; the caller holds its
// mutex.
void seed_once(Generator& g) {
  // Any index of at most kN means the generator is seeded, whether by random_seed, by random_init
  // or by an earlier call here.
  if (g.index <= kN) return;
  uint32_t words[5];
  seed_words(words);
  g.init_by_array(words, 5);
}

}  // namespace

void random_init() {
  uint32_t words[5];
  seed_words(words);
  random_seed(words, 5);
}

void random_seed(const uint32_t* words, size_t count) {
  Generator& g = generator();
  ScopedLock<Mutex> lock(g.mutex);
  g.init_by_array(words, count);
}

uint32_t random_u32() {
  Generator& g = generator();
  ScopedLock<Mutex> lock(g.mutex);
  seed_once(g);
  return g.next();
}

void random_fill(void* buffer, size_t length) {
  unsigned char* p = static_cast<unsigned char*>(buffer);
  Generator& g = generator();
  ScopedLock<Mutex> lock(g.mutex);
  seed_once(g);
  while (length > 0) {
    uint32_t v = g.next();
    // Each output gives up to four bytes in host byte order, and the last output is cut to what
    // remains: a 6-byte buffer takes 4 bytes from one output and 2 from the next.
    size_t n = length < 4 ? length : 4;
    memcpy(p, &v, n);
    p += n;
    length -= n;
  }
}
