// The operating system's random source (getrandom): for everything that must
// be unguessable. Callers go through random_bytes (foundation/Random.h).
#pragma once

#include <cstddef>

// Fills `size` bytes. The number of bytes filled, or -1 when the system call
// is not available (the caller then falls back to the random devices).
long os_random_bytes(void* buffer, size_t size);
