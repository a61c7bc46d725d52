// Validation of a web-interface address restriction list; matching a client
// against it is address_in_list.
#include "http/ValidateWebRestrictList.h"

#include "foundation/strutil.h"
#include "foundation/templates.h"
#include "net/AddressList.h"

namespace {

int validate_item(char* item) {
  char* suffix = string_split_at(item, '/');
  uint32_t ip;
  if (parse_ip4_text(item, &ip)) {
    if (ip == 0) return 2;
    if (!suffix) return 0;
    uint32_t mask;
    if (parse_ip4_text(suffix, &mask)) return is_valid_netmask(mask) ? 0 : 2;
    int64_t prefix;
    if (parse_int64(suffix, &prefix) != kParseOk || prefix < 1 || prefix > 31) return 1;
    return 0;
  }
  SockAddr a;
  return parse_ip6_text(item, &a) ? 0 : 1;
}

}  // namespace

int ValidateWebRestrictList(const char* text) {
  if (!text || !*text) return 0;
  qstring copy(text);
  // The list is split in a writable copy, since the tokenising helpers take a writable char
  // pointer.
  char* cursor = copy.data();
  while (cursor) {
    char* item = string_next_token(&cursor, ',');
    int code = validate_item(item);
    // The first nonzero item code ends the scan, and later items are not checked.
    if (code) return code;
  }
  return 0;
}
