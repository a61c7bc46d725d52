// Matching addresses against comma-separated address lists.
#include "net/AddressList.h"

#include <cstring>

#include "foundation/strutil.h"
#include "foundation/templates.h"

bool parse_ip4_text(const char* text, uint32_t* ip) {
  if (!text || !*text || strchr(text, ':') || strchr(text, '[')) return false;
  bool ok = false;
  SockAddr a = SockAddr::parse(text, &ok);
  if (!ok || a.family != SockAddr::kFamilyV4) return false;
  *ip = a.get_ip4();
  return true;
}

bool parse_ip6_text(const char* text, SockAddr* address) {
  // The bare form only: brackets or a port make it no IPv6 text.
  if (!text || text[0] == '[') return false;
  const char* colon = strchr(text, ':');
  if (!colon || !strchr(colon + 1, ':')) return false;
  bool ok = false;
  SockAddr a = SockAddr::parse(text, &ok);
  if (!ok) return false;
  *address = a;
  return true;
}

bool is_valid_netmask(uint32_t mask) {
  if (mask == 0xFFFFFFFFu) return true;
  uint32_t inverted = ~mask;
  // One-bits contiguous from the top: the inverse is 2^k - 1.
  if ((inverted & (inverted + 1)) != 0) return false;
  // At least two one-bits: 0xC0000000 and longer.
  return mask >= 0xC0000000u;
}

namespace {

// The subnet mask of an IPv4 entry's suffix; false when the entry can match nothing.
bool entry_mask(const char* suffix, uint32_t* mask) {
  if (!suffix) {
    *mask = 0xFFFFFFFFu;
    return true;
  }
  uint32_t dotted;
  if (parse_ip4_text(suffix, &dotted)) {
    if (!is_valid_netmask(dotted)) return false;
    *mask = dotted;
    return true;
  }
  int64_t prefix;
  if (parse_int64(suffix, &prefix) != kParseOk || prefix < 1 || prefix > 31) return false;
  *mask = 0xFFFFFFFFu << (32 - prefix);
  return true;
}

SockAddr as_v4_when_mapped(const SockAddr& a) { return a.is_v4_mapped() ? a.to_v4() : a; }

bool entry_matches(const SockAddr& address, char* entry) {
  char* suffix = string_split_at(entry, '/');
  uint32_t ip;
  if (parse_ip4_text(entry, &ip)) {
    if (ip == 0 || address.family != SockAddr::kFamilyV4) return false;
    uint32_t mask;
    if (!entry_mask(suffix, &mask)) return false;
    return ((ip ^ address.get_ip4()) & mask) == 0;
  }
  SockAddr parsed;
  if (!parse_ip6_text(entry, &parsed)) return false;
  SockAddr e = as_v4_when_mapped(parsed);
  return e.family == address.family && memcmp(e.addr, address.addr, 16) == 0;
}

}  // namespace

bool address_in_list(const SockAddr& address, const char* list) {
  if (!list || !*list) return true;
  SockAddr a = as_v4_when_mapped(address);
  qstring copy(list);
  char* cursor = copy.data();
  while (cursor) {
    char* entry = string_next_token(&cursor, ',');
    if (entry && entry_matches(a, entry)) return true;
  }
  return false;
}
