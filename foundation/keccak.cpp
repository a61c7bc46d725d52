// Keccak sponge: absorbing at bit granularity, pad10*1 padding, squeezing,
// and the Keccak-f[1600] permutation on 64-bit lanes. Round constants and
// rotation offsets are derived at compile time from their definitions.
#include "foundation/keccak.h"

#include <array>
#include <cstring>

#include "foundation/ByteUtil.h"

namespace {

// Both tables are filled by make_tables in a constant expression; the static_asserts below check
// known first and last values, so a slip in the derivation fails to compile.
struct KeccakTables {
  uint64_t round_constants[24] = {};
  unsigned rotation[25] = {};  // by lane index x + 5y
};

// Round constants from the LFSR x^8 + x^6 + x^5 + x^4 + 1; rotation offsets
// (t+1)(t+2)/2 along the walk (x, y) -> (y, 2x + 3y) starting at (1, 0).
constexpr KeccakTables make_tables() {
  KeccakTables t;
  uint8_t lfsr = 1;
  for (int round = 0; round < 24; round++) {
    uint64_t c = 0;
    for (int j = 0; j < 7; j++) {
      // Only bit positions 2^j - 1 (0, 1, 3, 7, 15, 31, 63) of a round constant can be set, one
      // per LFSR step; round 0 starts with lfsr = 1, so its constant is exactly 1.
      if (lfsr & 1) c |= uint64_t(1) << ((1 << j) - 1);
      lfsr = static_cast<uint8_t>((lfsr & 0x80) ? (lfsr << 1) ^ 0x71 : (lfsr << 1));
    }
    t.round_constants[round] = c;
  }
  int x = 1, y = 0;
  for (int step = 0; step < 24; step++) {
    // Each step visits one of the 24 lanes other than (0, 0), which keeps rotation 0. Step 0 gives
    // lane 1 a rotation of 1; step 1 moves to (0, 2), lane 10, with rotation 3.
    t.rotation[x + 5 * y] = static_cast<unsigned>(((step + 1) * (step + 2) / 2) % 64);
    int nx = y, ny = (2 * x + 3 * y) % 5;
    x = nx;
    y = ny;
  }
  return t;
}

constexpr KeccakTables kTables = make_tables();
static_assert(kTables.round_constants[0] == 1 && kTables.round_constants[23] == 0x8000000080008008ull);
static_assert(kTables.rotation[1] == 1 && kTables.rotation[24] == 14);

// The n == 0 guard avoids a shift by 64, which C++ leaves undefined; lane (0, 0) has rotation 0.
inline uint64_t rotl(uint64_t v, unsigned n) { return n ? (v << n) | (v >> (64 - n)) : v; }

// XORs `lanes` 64-bit lanes of `block` into the state and permutes.
void absorb_block(keccak_state* s, const uint8_t* block) {
  unsigned lanes = s->rate / 64;
  for (unsigned i = 0; i < lanes; i++)
    store_le64(s->state + 8 * i, load_le64(s->state + 8 * i) ^ load_le64(block + 8 * i));
  keccak_f1600(s->state);
}

void absorb_queue(keccak_state* s) {
  absorb_block(s, s->queue);
  s->bits_in_queue = 0;
}

// Copies the first `rate` bits of the state into the queue as output.
void extract(keccak_state* s) { memcpy(s->queue, s->state, s->rate / 8); }

void pad_and_switch(keccak_state* s) {
  uint32_t n = s->bits_in_queue;
  // pad10*1 needs two 1 bits. When only one bit of room is left (n = rate - 1), the first goes
  // into this block and the final 1 into an otherwise zero extra block.
  if (n + 1 == s->rate) {
    s->queue[n / 8] = static_cast<uint8_t>(s->queue[n / 8] | (1u << (n % 8)));
    absorb_queue(s);
    memset(s->queue, 0, s->rate / 8);
  } else {
    // Bytes past the message are zeroed first; the partial byte at n / 8 already has clear high
    // bits because keccak_absorb masked it.
    uint32_t used = (n + 7) / 8;
    memset(s->queue + used, 0, s->rate / 8 - used);
    s->queue[n / 8] = static_cast<uint8_t>(s->queue[n / 8] | (1u << (n % 8)));
  }
  uint32_t last = s->rate - 1;
  s->queue[last / 8] = static_cast<uint8_t>(s->queue[last / 8] | (1u << (last % 8)));
  absorb_queue(s);
  extract(s);
  // The whole first output block is now in the queue, so keccak_squeeze reads from it until
  // bits_available reaches zero before permuting again.
  s->bits_available = s->rate;
  s->squeezing = 1;
}

}  // namespace

void keccak_f1600(uint8_t state[200]) {
  uint64_t a[25];
  for (int i = 0; i < 25; i++) a[i] = load_le64(state + 8 * i);
  for (int round = 0; round < 24; round++) {
    uint64_t c[5], b[25];
    for (int x = 0; x < 5; x++) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
    for (int x = 0; x < 5; x++) {
      // Theta: every lane in column x is XORed with the parities of the two neighbouring columns,
      // one of them rotated by 1.
      uint64_t d = c[(x + 4) % 5] ^ rotl(c[(x + 1) % 5], 1);
      for (int y = 0; y < 25; y += 5) a[x + y] ^= d;
    }
    // rho and pi: lane (x, y) moves to (y, 2x + 3y).
    for (int x = 0; x < 5; x++)
      for (int y = 0; y < 5; y++) b[y + 5 * ((2 * x + 3 * y) % 5)] = rotl(a[x + 5 * y], kTables.rotation[x + 5 * y]);
    // Chi, then iota: each row is rebuilt nonlinearly from b, and the round constant enters lane
    // (0, 0) only.
    for (int y = 0; y < 25; y += 5)
      for (int x = 0; x < 5; x++) a[x + y] = b[x + y] ^ (~b[(x + 1) % 5 + y] & b[(x + 2) % 5 + y]);
    a[0] ^= kTables.round_constants[round];
  }
  for (int i = 0; i < 25; i++) store_le64(state + 8 * i, a[i]);
}

int keccak_sponge_init(keccak_state* s, uint32_t rate, uint32_t capacity) {
  // Only rates that are multiples of 64 pass, so absorb_block and extract always work in whole
  // lanes and bytes.
  if (rate + capacity != 1600 || rate == 0 || rate >= 1600 || rate % 64 != 0) return KECCAK_FAIL;
  memset(s, 0, sizeof(*s));
  s->rate = rate;
  s->capacity = capacity;
  return KECCAK_SUCCESS;
}

int keccak_init(keccak_state* s, uint32_t output_bits) {
  int r;
  switch (output_bits) {
    case 0: r = keccak_sponge_init(s, 1024, 576); break;
    case 224: r = keccak_sponge_init(s, 1152, 448); break;
    case 256: r = keccak_sponge_init(s, 1088, 512); break;
    case 384: r = keccak_sponge_init(s, 832, 768); break;
    case 512: r = keccak_sponge_init(s, 576, 1024); break;
    default: return KECCAK_BAD_HASHLEN;
  }
  s->fixed_output_length = output_bits;
  return r;
}

int keccak_absorb(keccak_state* s, const uint8_t* data, uint64_t bit_length) {
  if (s->bits_in_queue % 8 != 0 || s->squeezing) return KECCAK_FAIL;
  uint64_t i = 0;
  while (i < bit_length) {
    // Fast path: with an empty queue, whole rate-sized blocks are permuted straight from the
    // caller's buffer without being copied.
    if (s->bits_in_queue == 0 && bit_length - i >= s->rate) {
      // Whole blocks straight from the caller's data.
      uint64_t blocks = (bit_length - i) / s->rate;
      const uint8_t* p = data + i / 8;
      for (uint64_t j = 0; j < blocks; j++, p += s->rate / 8) absorb_block(s, p);
      i += blocks * s->rate;
    } else {
      uint64_t part = bit_length - i;
      // Only what fits in the queue is taken. Whole bytes are copied here, and any remaining 1 to
      // 7 bits are stored below, masked to their low bits.
      if (part + s->bits_in_queue > s->rate) part = s->rate - s->bits_in_queue;
      uint32_t partial_byte = static_cast<uint32_t>(part % 8);
      part -= partial_byte;
      memcpy(s->queue + s->bits_in_queue / 8, data + i / 8, part / 8);
      s->bits_in_queue += static_cast<uint32_t>(part);
      i += part;
      if (s->bits_in_queue == s->rate) absorb_queue(s);
      if (partial_byte > 0) {
        uint8_t mask = static_cast<uint8_t>((1u << partial_byte) - 1);
        // After a partial byte, bits_in_queue is no longer a multiple of 8, so any further
        // keccak_absorb call returns KECCAK_FAIL.
        s->queue[s->bits_in_queue / 8] = data[i / 8] & mask;
        s->bits_in_queue += partial_byte;
        i += partial_byte;
      }
    }
  }
  return KECCAK_SUCCESS;
}

int keccak_squeeze(keccak_state* s, uint8_t* out, uint64_t bit_length) {
  if (!s->squeezing) pad_and_switch(s);
  if (bit_length % 8 != 0) return KECCAK_FAIL;
  uint64_t i = 0;
  while (i < bit_length) {
    if (s->bits_available == 0) {
      keccak_f1600(s->state);
      extract(s);
      s->bits_available = s->rate;
    }
    uint64_t part = s->bits_available;
    if (part > bit_length - i) part = bit_length - i;
    // Output resumes at the first unread byte of the extracted block: with rate 1088, once 256
    // bits have been taken, the next read starts at queue byte 32.
    memcpy(out + i / 8, s->queue + (s->rate - s->bits_available) / 8, part / 8);
    s->bits_available -= static_cast<uint32_t>(part);
    i += part;
  }
  return KECCAK_SUCCESS;
}

int keccak_update(keccak_state* s, const uint8_t* data, uint64_t bit_length) {
  uint32_t rest = static_cast<uint32_t>(bit_length % 8);
  if (rest == 0) return keccak_absorb(s, data, bit_length);
  int r = keccak_absorb(s, data, bit_length - rest);
  if (r != KECCAK_SUCCESS) return r;
  // The caller's last bits sit at the top of the byte; the sponge takes them
  // at the bottom.
  uint8_t last = static_cast<uint8_t>(data[bit_length / 8] >> (8 - rest));
  return keccak_absorb(s, &last, rest);
}

// With output length 0 (from keccak_init(s, 0)), this only pads and writes nothing.
int keccak_final(keccak_state* s, uint8_t* out) { return keccak_squeeze(s, out, s->fixed_output_length); }
