// The usage tips: which tip ids exist, when each starts after its base time,
// and its text in the interface language. A tip links to a page of the help
// site when one is configured; without one the text stands alone.
#pragma once

#include <cstdint>

#include "foundation/templates.h"

namespace tips {

// Tip ids.
constexpr uint64_t kAdvancedGuide = 1;
constexpr uint64_t kSelectiveSync = 3;
// A tip is shown from a week after its base time to 30 days after it.
constexpr int64_t kStartDelay = 604800;
constexpr int64_t kPeriod = 2592000;

// The translated text of a tip; empty (with a log line) for an unknown id.
qstring Text(uint64_t tip_id);
bool HasText(uint64_t tip_id);
// The help site's base address ("" none), which the tips' links point into.
void SetHelpSite(const qstring& base);

}  // namespace tips
