// The shell's text forms (see ShellText.h).
#include "shell/ShellText.h"

#include <cstring>

#include "foundation/TimeText.h"

namespace {
// Durations above this count are not passed to the core's formatter; StringForEta returns a fixed
// sign for them instead.
constexpr uint64_t kLongestEta = 125798399;  // the longest the duration text shows
}  // namespace

qstring StringForPercent(uint32_t percent) { return SpecialFormat("%:.1d", percent); }

qstring StringForSize(uint64_t bytes) { return SpecialFormat("%Z", bytes); }

// Zero gives an empty string so no time is shown, anything above kLongestEta gives the fixed sign,
// and every other value is written by the core into a 256-byte buffer.
qstring StringForEta(uint64_t seconds) {
  if (seconds == 0) return qstring();
  if (seconds > kLongestEta) return qstring("\xE2\x88\x9E");
  char buffer[256];
  format_duration(buffer, sizeof buffer, static_cast<int64_t>(seconds));
  return qstring(buffer);
}

qstring AddPrefix(const qstring& text, const qstring& prefix) {
  qstring out(prefix);
  out += text;
  return out;
}

qstring RemovePrefix(const qstring& text, const qstring& prefix) {
  const char* at = strstr(text.c_str(), prefix.c_str());
  // An empty prefix is found by strstr at the start but still returns the text unchanged; for
  // example "ab:cd" with "b:" gives "cd".
  if (!at || prefix.empty()) return text;
  return qstring(at + prefix.size());
}
