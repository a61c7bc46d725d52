// The folder's white list of alternate streams (extended attributes, resource
// forks), root + "/.sync/StreamsList": streams whose names match no pattern
// are not synchronised.
#pragma once

#include "files/PatternList.h"

class StreamWhiteList : public PatternList {
 public:
  // Inert until Init.
  StreamWhiteList();
  ~StreamWhiteList() override = default;

  void Init(const qstring& root, bool read_from_file);

  // The text of a new streams file (without the byte-order mark).
  static const char kDefaultText[];

 protected:
  void CreateDefaultFile() override;
  void AddBuiltinPatterns() override {}
};
