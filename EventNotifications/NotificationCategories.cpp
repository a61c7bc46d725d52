// The category texts of desktop notifications (see NotificationCategories.h).
#include "EventNotifications/NotificationCategories.h"

#include "platform/Localize.h"

const char* NotificationCategoryText(NotificationCategory category) {
  // In the order of the enumeration.
  static const char* const kEnglish[] = {
      "Offer",
      "Action notifications",
      "Key copied",
      "Approval request",
      "File received",
      "Access request approved",
      "Access request denied",
      "File updated",
      "File deleted",
      "File added",
      "Error",
  };
  // The list must have one text per enumerator, checked when compiling.
  static_assert(sizeof kEnglish / sizeof kEnglish[0] == static_cast<int>(NotificationCategory::kError) + 1);
  auto index = static_cast<unsigned>(category);
  // A value outside the enumeration, such as one cast from 42, falls back to the "Error" text.
  if (index >= sizeof kEnglish / sizeof kEnglish[0]) index = static_cast<unsigned>(NotificationCategory::kError);
  // The English text is the key the translation is looked up by.
  return LocalizeString(kEnglish[index]);
}
