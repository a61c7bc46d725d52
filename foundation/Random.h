// Random numbers. random_bytes reads the operating system's random source and
// is the only source for anything that must be unguessable (session ids,
// tokens, salts, keys, nonces, the client id). The Mersenne Twister (MT19937)
// below is predictable from its output and serves only jitter, shuffling and
// similar non-secret choices.
#pragma once

#include <cstddef>
#include <cstdint>

// Fills the buffer from the system's random source (getrandom; when that is
// unavailable "/dev/urandom", then "/dev/random" opened non-blocking). The
// number of bytes read; callers compare it with what they asked for.
size_t random_bytes(void* buffer, size_t size);
// The device fallback on its own, with the device paths given: reads from
// `primary`, or when that cannot be opened from `fallback` opened non-blocking
// (it never waits for entropy); 0 when neither opens.
size_t random_bytes_from_devices(void* buffer, size_t size, const char* primary, const char* fallback);

// Seeds the generator from 20 bytes of random_bytes (the process id and the
// time when fewer arrive), through their SHA-1 as five words. The generator
// seeds itself this way on first use when nobody did.
void random_init();
// The published init_by_array seeding of MT19937.
void random_seed(const uint32_t* words, size_t count);
// The next 32-bit output of the process-wide generator (thread-safe).
uint32_t random_u32();
// Fills the buffer with successive generator outputs.
void random_fill(void* buffer, size_t length);
