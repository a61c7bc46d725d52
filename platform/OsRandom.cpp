// getrandom(2), retried on interruption and for sources that return fewer
// bytes than asked.
#include "platform/OsRandom.h"

#include <sys/random.h>

#include <cerrno>

long os_random_bytes(void* buffer, size_t size) {
  unsigned char* p = static_cast<unsigned char*>(buffer);
  size_t done = 0;
  while (done < size) {
    ssize_t n = getrandom(p + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return done ? static_cast<long>(done) : -1;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<long>(done);
}
