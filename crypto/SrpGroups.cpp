// The table of SRP groups and its radix-64 decoding (see SrpGroups.h).
#include "crypto/SrpGroups.h"

#include <tommath.h>

#include <mutex>

namespace {

struct GroupEntry {
  const char* modulus;    // radix-64, null for an entry not carried
  const char* generator;  // radix-64
  const char* comment;
  SrpBytes N_bytes;
  SrpBytes g_bytes;
  SrpGroup group;
  bool decoded;
};

// Only the groups that are used are carried: the handshake group and the
// 1024-bit group of RFC 5054 whose published values check the engine. Both
// moduli are safe primes (the tests check this).
GroupEntry g_groups[kSrpGroupCount] = {
    {nullptr, "2", nullptr, {}, {}, {}, false},  // 512 bits
    {nullptr, "2", nullptr, {}, {}, {}, false},  // 640 bits
    {nullptr, "2", nullptr, {}, {}, {}, false},  // 768 bits
    {nullptr, "7", "oakley prime 1", {}, {}, {}, false},
    {"Ewl2hcjiutMd3Fu2lgFnUXWSc67TVyy2vwYCKoS9MLsrdJVT9RgWTCuEqWJrfB6uE3LsE9GkOlaZabS7M29sj5TnzUq"
     "OLJMjiwEzArfiLr9WbMRANlF68N5AVLcPWvNx6Zjl3m5Scp0BzJBz9TkgfhzKJZ.WtP3Mv/67I/0wmRZ",
     "2",
     nullptr,
     {},
     {},
     {},
     false},
    {nullptr, "5", "oakley prime 2", {}, {}, {}, false},
    {"2DtBifZYYKbF6fubEBPH7yXPT7fT9rSCZ7GH/RBfQgC4PXyFWTSiH9rXnpwFxp7374wyAEIy85UxICQQhLfoPPDaJJ1"
     "JBjUl0wuhsjgBRPxnyij1jKadwYuINhba0jArtaQ/kEICNwGqiVRGB341VZz7EA6C9i7gF57yDx.5mO3SP5aXUBbi7"
     "UJwnFdymgU44tk5RZYNEIGNzpNnS23E/l",
     "2",
     nullptr,
     {},
     {},
     {},
     false},
    {nullptr, "2", nullptr, {}, {}, {}, false},  // 1536 bits
    {nullptr, "2", nullptr, {}, {}, {}, false},  // 2048 bits
    {nullptr, "5", "3072-bit MODP prime", {}, {}, {}, false},
    {nullptr, "5", "4096-bit MODP prime", {}, {}, {}, false},
    {nullptr, "5", "6144-bit MODP prime", {}, {}, {}, false},
    {nullptr, "19", "8192-bit MODP prime", {}, {}, {}, false},
};

std::mutex g_groups_lock;

int radix64_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  if (c >= 'a' && c <= 'z') return c - 'a' + 36;
  if (c == '.') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

bool srp_radix64_decode(const char* text, SrpBytes* out) {
  if (!text || !out) return false;
  while (*text == ' ' || *text == '\t') text++;
  if (!*text) return false;
  mp_int n;
  if (mp_init(&n) != MP_OKAY) return false;
  bool ok = true;
  for (const char* p = text; *p && ok; p++) {
    int d = radix64_digit(*p);
    ok = d >= 0 && mp_mul_d(&n, 64, &n) == MP_OKAY && mp_add_d(&n, static_cast<mp_digit>(d), &n) == MP_OKAY;
  }
  if (ok) {
    size_t size = mp_ubin_size(&n);
    if (size == 0) {
      // Zero: one zero byte, so the value is never an empty string.
      ok = out->SetLength(1);
      if (ok) out->mutable_data()[0] = 0;
    } else {
      size_t written = 0;
      ok = out->SetLength(static_cast<int>(size)) && mp_to_ubin(&n, out->mutable_data(), size, &written) == MP_OKAY &&
           written == size;
    }
  }
  mp_clear(&n);
  return ok;
}

const SrpGroup* srp_get_group(int index) {
  if (index < 0 || index >= kSrpGroupCount) return nullptr;
  GroupEntry& e = g_groups[index];
  if (!e.modulus) return nullptr;
  std::lock_guard<std::mutex> hold(g_groups_lock);
  if (!e.decoded) {
    if (!srp_radix64_decode(e.modulus, &e.N_bytes) || !srp_radix64_decode(e.generator, &e.g_bytes)) return nullptr;
    e.group = {e.N_bytes.data(), e.N_bytes.length(), e.g_bytes.data(), e.g_bytes.length(), e.comment};
    e.decoded = true;
  }
  return &e.group;
}
