// The text of a device link, "qvsync://<key>/?t=mf&st=<kind>&dn=<device
// name>": built by the device that offers it and read, as outside input, by
// the device that applies it.
#pragma once

#include <cstdint>

#include "foundation/templates.h"

struct DeviceLink {
  qstring key_text;     // a valid key text
  qstring kind;         // "mf" (the master key) or "if" (a transfer key); not empty
  qstring device_name;  // decoded; may be empty
};

// The link's text; the name is URL-encoded.
qstring FormatDeviceLink(const DeviceLink& link);
// 0 with the parts, or SE_INVALID_PARAMETER when the text is no device link
// or its key does not parse. An unknown kind is left to the caller.
int32_t ParseDeviceLink(const qstring& text, DeviceLink* out);
