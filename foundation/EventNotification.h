// The base of every event notification: what the notification lists, the
// core listeners and the interfaces read of one (its id, kind, date, whether
// it is to be shown, its answer form) and how two notifications are told
// apart. It sits in the foundation beside the lists; the notification kinds
// (EventNotifications/) build on it.
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/templates.h"

class BencEntity;

class EventNotification {
 public:
  // Where a notification lives: shared by the user's devices through the
  // master folder, or only in this process.
  enum Storage { kMasterFolder = 0, kLocal = 1 };
  // Serialize's answers.
  static constexpr int kSerialized = 0;
  static constexpr int kNothingToShow = 3;

  virtual ~EventNotification() = default;
  // Whether `other` is the same notification as this one (same kind and
  // subject; the ids may differ).
  virtual bool IsSame(const std::shared_ptr<EventNotification>& other) const = 0;

  virtual qstring GetId() const { return qstring(); }
  // The kind's name: "trigger", "acl", "marketing" or "foldererror".
  virtual const char* GetKind() const { return ""; }
  virtual int64_t GetDate() const { return 0; }
  virtual int GetStorage() const { return kLocal; }
  // To be shown, and counted in the badge.
  virtual bool IsNew() const { return false; }
  virtual bool MustBeDeleted() const { return true; }
  // Writes the answer form ("id", "type", "date", "data") into a fresh
  // dictionary: kSerialized, or kNothingToShow when only part was written.
  virtual int Serialize(BencEntity& /*out*/) const { return kNothingToShow; }
};
