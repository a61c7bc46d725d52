// The usage tips' texts (see TipTable.h).
#include "EventNotifications/TipTable.h"

#include "foundation/qvlog.h"
#include "foundation/strfmt.h"
#include "platform/Localize.h"

namespace tips {

namespace {

constexpr uint32_t kLogMask = 0x80000;

// One tip: its id, the sentence shown, the help page appended to the site base, the link's text,
// and the text after the link ("" for none).
struct Tip {
  uint64_t id;
  const char* text;
  const char* page;
  const char* label;
  const char* after;
};

const Tip kTips[] = {
    {kAdvancedGuide, "Sync is great for moving your data between your devices or sharing folders with friends. ",
     "/advguide", "Click here", " for more details"},
    {kSelectiveSync, "Select which files you want to receive and save space. ", "/selectivesync", "Learn More", ""},
};

qstring& HelpSite() {
  // Allocated once and never destroyed, so it stays usable even while static objects are destroyed
  // at exit.
  static qstring* site = new qstring();
  return *site;
}

// Linear scan of kTips in which the first entry with the id wins; an unknown id gives null.
const Tip* Find(uint64_t id) {
  for (const Tip& t : kTips)
    if (t.id == id) return &t;
  return nullptr;
}

}  // namespace

void SetHelpSite(const qstring& base) { HelpSite() = base; }

bool HasText(uint64_t tip_id) { return Find(tip_id) != nullptr; }

qstring Text(uint64_t tip_id) {
  const Tip* tip = Find(tip_id);
  if (!tip) {
    log_info(kLogMask, "Trigger notifications: Can't find notification text for notification id = %Lu", tip_id);
    return qstring();
  }
  qstring text = LocalizeString(tip->text);
  // Without a help site the tip is its sentence alone. With base B, the selective sync tip is its
  // sentence, then a link to B followed by "/selectivesync" labelled "Learn More", then nothing,
  // since its after text is "".
  if (HelpSite().empty()) return text;
  text += string_fmt("<a href=\"%s%s\">%s</a>", HelpSite().c_str(), tip->page, LocalizeString(tip->label));
  if (*tip->after) text += LocalizeString(tip->after);
  return text;
}

}  // namespace tips
