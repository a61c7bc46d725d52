// Builds a notification from a record of the master folder's notifications
// area. Records come from the user's other devices: a record that is no
// dictionary, names an unknown kind, holds a key of the wrong type, or a tip
// this device has no text for, gives no notification.
#pragma once

#include <memory>

class BencEntity;
class MdEventNotification;

std::shared_ptr<MdEventNotification> CreateEventNotificationFromRecord(const BencEntity& dict);
