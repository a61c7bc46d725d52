// The last-used-callback text of the listener walks for a fatal-signal
// handler: written into a caller's buffer without a lock or an allocation.
#pragma once

#include <cstddef>

// "Last used callback is '%s' 0x%x" (as last_used_callback_text) into `out`,
// at most cap - 1 bytes and a NUL; its length, 0 when no record.
size_t last_used_callback_text_into(char* out, size_t cap);
