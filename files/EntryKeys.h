// How a folder key shapes the forms of its file entries: whether entries
// travel with encrypted names and an encrypted part, whether this device
// holds the content key that reads them, and that 16-byte key.
#pragma once

#include <cstdint>

#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"

// Third-generation unmanaged keys encrypt their entries' names and parts.
inline bool EntryKeyUsesEncryption(const FolderKey& key) {
  return key.GetKind() == FolderKey::kUnmanaged && key.IsV3();
}

// The key holds the folder's content key (read-write and read-only keys of
// the third generation; an encrypted-only key does not).
inline bool EntryKeyCanDecrypt(const FolderKey& key) {
  return key.GetKind() == FolderKey::kUnmanaged && key.CanEncrypt();
}

// The secret's 16-byte content key; false when it has none.
inline bool EntryContentKey(const SyncSecret& secret, uint8_t out[16]) {
  if (!secret.CanEncrypt()) return false;
  Vector<uint8_t> key = secret.GetContentKey();
  if (key.size() != 16) return false;
  for (int i = 0; i < 16; i++) out[i] = key.begin()[i];
  return true;
}
