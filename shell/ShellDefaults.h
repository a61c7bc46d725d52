// The desktop shell's own remembered values (the last rate limits typed, the
// translators' switch): a small dictionary in the storage folder, saved as a
// guarded state file after every change.
#pragma once

#include "foundation/bencoding.h"
#include "foundation/templates.h"

class ShellDefaults {
 public:
  // The file's path; nothing is read until Load.
  explicit ShellDefaults(const qstring& path);

  // Reads the file (or its guarded backup). False when there was none to
  // read: the values start empty, and damaged copies are kept aside so the
  // next save cannot destroy them.
  bool Load();

  bool Has(const char* key) const;
  bool GetBool(const char* key, bool otherwise = false) const;
  // The text of a key ("" when absent or not a text).
  qstring GetText(const char* key) const;

  // Each change is saved at once; false when the save failed (the value is
  // kept in memory and the file keeps its previous content).
  bool SetBool(const char* key, bool value);
  bool SetText(const char* key, const qstring& value);
  bool Remove(const char* key);

 private:
  bool Save();

  qstring path_;
  BencEntity dict_;
};

// "shell.dat" in the storage folder.
qstring ShellDefaultsPath();
