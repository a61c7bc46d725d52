// The categories of desktop notifications: the kinds the shell tells apart,
// each with its text in the interface language.
#pragma once

enum class NotificationCategory {
  kOffer,
  kActionNotifications,
  kKeyCopied,
  kApprovalRequest,
  kFileReceived,
  kAccessRequestApproved,
  kAccessRequestDenied,
  kFileUpdated,
  kFileDeleted,
  kFileAdded,
  kError,
};

// The category's text, translated.
const char* NotificationCategoryText(NotificationCategory category);
