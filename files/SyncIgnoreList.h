// The folder's ignore list, root + "/.sync/IgnoreList": a path that matches is
// not synchronised. Besides the user's patterns it always holds the system's
// own names (the ".sync" folder, old special files, temporary suffixes).
#pragma once

#include "files/PatternList.h"

class SyncIgnoreList : public PatternList {
 public:
  // Inert until Init.
  SyncIgnoreList();
  // Over `root`: reads its file at once when reading from file, else holds
  // only the built-in patterns.
  SyncIgnoreList(const qstring& root, bool read_from_file);
  ~SyncIgnoreList() override = default;

  void Init(const qstring& root, bool read_from_file);

  // The text of a new ignore file (without the byte-order mark).
  static const char kDefaultText[];

 protected:
  void CreateDefaultFile() override;
  void AddBuiltinPatterns() override;
};
