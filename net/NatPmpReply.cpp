// The NAT-PMP reply reader (see NatPmpReply.h).
#include "net/NatPmpReply.h"

#include "foundation/qvlog.h"

namespace {

// Big-endian (network order) reads of the reply fields.
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

}  // namespace

// Codes 0 to 5 have their own text; any other code gets the unknown text.
const char* natpmp_result_text(uint32_t code) {
  switch (code) {
    case 0: return "Success";
    case 1: return "Unsupported Version";
    case 2: return "Not Authorized/Refused (e.g. box supports mapping, but user has turned feature off)";
    case 3: return "Network Failure (e.g. NAT box itself has not obtained a DHCP lease)";
    case 4: return "Out of resources (NAT box cannot create any more mappings at this time)";
    case 5: return "Unsupported opcode";
    default: return "Unknown result code (NAT-PMP protocol violation?)";
  }
}

bool natpmp_read_reply(const uint8_t* bytes, size_t length, const SockAddr& from, uint32_t gateway, uint32_t local_ip,
                       NatPmpResults* results, bool* external_ip_seen) {
  *external_ip_seen = false;
  // Both the address and the source port must match; any other sender leaves results untouched.
  if (!from.is_v4() || from.get_ip4() != gateway || from.port != kNatPmpPort) return false;
  // Too short to hold the op, result and any payload, yet counted as a gateway reply, with nothing
  // changed.
  if (length < 9) return true;
  uint8_t op = bytes[1];
  uint16_t code = be16(bytes + 2);
  // A non-zero result is only logged; the results keep their values.
  if (code != 0) {
    log_info(kLogPortMapping, "NAT-PMP: error: %S", natpmp_result_text(code));
    return true;
  }
  // An op without the reply bit gets only this line, since none of the branches below match it.
  if (!(op & 0x80)) log_info(kLogPortMapping, "NAT-PMP: error: Invalid response op");
  // 128 answers opcode 0; the external address sits in bytes 8–11.
  if (op == 128) {
    if (length == 12 || length == 16) {
      results->external_ip = be32(bytes + 8);
      *external_ip_seen = true;
      log_debug(kLogPortMapping, "NAT-PMP: Got external IP: %I", results->external_ip);
    }
  } else if (op == 129 || op == 130) {
    // 129 answers UDP (opcode 1) and 130 answers TCP (opcode 2). Internal port, external port and
    // lifetime are in bytes 8–9, 10–11 and 12–15. With lifetime 0 the external port is still
    // stored, but no line is logged.
    if (length == 16) {
      uint16_t internal = be16(bytes + 8);
      uint16_t external = be16(bytes + 10);
      uint32_t lifetime = be32(bytes + 12);
      (op == 130 ? results->tcp_port : results->udp_port) = external;
      if (lifetime != 0)
        log_debug(kLogPortMapping, "NAT-PMP: %S %S port %d -> %I:%d", "Mapped", op == 130 ? "TCP" : "UDP", external,
                  local_ip, internal);
    }
  } else if (op & 0x80) {
    log_info(kLogPortMapping, "NAT-PMP: error: Unknown response op");
  }
  return true;
}
