// Range rule of "webui.restrict": the list of client addresses the web
// interface admits.
#pragma once

// 0 for a null or empty text, or a comma-separated list whose every item is
// an IPv4 address (not 0.0.0.0) with an optional "/" netmask (dotted, 2 to
// 32 one-bits) or prefix length (1 to 31), or an IPv6 address. Otherwise the
// code of the first refused item: 2 for the address 0.0.0.0 or a dotted mask
// that is not contiguous, 1 for anything else. Items are not trimmed.
int ValidateWebRestrictList(const char* text);
