// The process-wide Yarrow generator and its seeding (see CryptoRandom.h).
//
// Seeding order: libtomcrypt's own system source (32 bytes), then 20 bytes
// read from "/dev/urandom"; only when neither delivered anything is the
// kernel asked directly (getrandom). The
// seed record is wiped after use. A generator that got no entropy at all is
// never used: its output would be predictable.
#include "crypto/CryptoRandom.h"

#include <fcntl.h>
#include <tomcrypt.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "foundation/hashes.h"
#include "foundation/qvlog.h"
#include "platform/CommonCrypto.h"

namespace {

struct SeedRecord {
  uint32_t jitter1;
  uint8_t urandom[20];
  uint32_t jitter2;
};
static_assert(sizeof(SeedRecord) == 28, "seed record is 28 bytes");

std::mutex g_lock;
prng_state g_prng;
bool g_started = false;
bool g_seeded = false;

size_t system_source(uint8_t* out, size_t n) { return rng_get_bytes(out, n, nullptr); }

size_t urandom_source(uint8_t* out, size_t n) {
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd <= 0) {  // only a descriptor above 0 counts as open
    if (fd == 0) close(fd);
    return 0;
  }
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, out + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  close(fd);
  return got;
}

size_t kernel_source(uint8_t* out, size_t n) {
  if (CCRandomGenerateBytes(out, n) == kCCSuccess) return n;  // getrandom
  log_crypto_failure();
  return 0;
}

const CryptoRandomSources kRealSources = {system_source, urandom_source, kernel_source};
CryptoRandomSources g_sources = kRealSources;

// Called with g_lock held.
bool seed_locked() {
  if (g_seeded) return true;
  if (!g_started) {
    if (yarrow_start(&g_prng) != CRYPT_OK) {
      log_error("random: failed to start the generator");
      return false;
    }
    g_started = true;
  }
  bool any = false;
  uint8_t sys[32];
  size_t got = g_sources.system(sys, sizeof(sys));
  if (got > sizeof(sys)) got = sizeof(sys);
  if (got > 0) {
    any = yarrow_add_entropy(sys, got, &g_prng) == CRYPT_OK;
  }
  zeromem(sys, sizeof(sys));

  SeedRecord seed;
  memset(&seed, 0, sizeof(seed));
  if (g_sources.urandom(seed.urandom, sizeof(seed.urandom)) > 0) any = true;
  if (!any) {
    // Last resort, in place of timer jitter (which needs signal handlers
    // and interval timers in a multi-threaded process).
    uint8_t kernel[sizeof(seed)];
    if (g_sources.kernel(kernel, sizeof(kernel)) == sizeof(kernel)) {
      memcpy(&seed, kernel, sizeof(seed));
      any = true;
    }
    zeromem(kernel, sizeof(kernel));
  }
  if (!any) {
    memset(&seed, 0, sizeof(seed));
    log_error("random: every entropy source failed; the generator stays unseeded");
    return false;
  }
  bool ok = yarrow_add_entropy(reinterpret_cast<const unsigned char*>(&seed), sizeof(seed), &g_prng) == CRYPT_OK &&
            yarrow_ready(&g_prng) == CRYPT_OK;
  zeromem(&seed, sizeof(seed));
  if (!ok) {
    log_error("random: failed to make the generator ready");
    return false;
  }
  g_seeded = true;
  return true;
}

}  // namespace

void crypto_random_use_sources(const CryptoRandomSources* sources) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_sources = sources ? *sources : kRealSources;
  if (g_started) yarrow_done(&g_prng);
  zeromem(&g_prng, sizeof(g_prng));
  g_started = false;
  g_seeded = false;
}

bool crypto_random_seed() {
  std::lock_guard<std::mutex> hold(g_lock);
  return seed_locked();
}

int srp_random(uint8_t* out, int length) {
  if (length < 0 || (length > 0 && !out)) return -1;
  if (length == 0) return 0;
  std::lock_guard<std::mutex> hold(g_lock);
  if (seed_locked() &&
      yarrow_read(out, static_cast<unsigned long>(length), &g_prng) == static_cast<unsigned long>(length))
    return 0;
  memset(out, 0, static_cast<size_t>(length));
  return -1;
}
