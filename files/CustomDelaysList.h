// The process-wide list of per-pattern debounce delays of the folder scanner,
// "FileDelayConfig" in the storage folder: a JSON object whose members map a
// pattern to a delay in seconds.
#pragma once

#include <cstdint>
#include <map>

#include "files/PatternList.h"

class CustomDelaysList : public PatternList {
 public:
  // Reads root + "/FileDelayConfig" at once.
  explicit CustomDelaysList(const qstring& root);
  ~CustomDelaysList() override = default;

  void Init(const qstring& root, bool read_from_file);
  // The delay (seconds) of the first matching pattern; 0 when none matches or
  // the member's value was not an integer (0 means no custom delay).
  int32_t GetDelay(const char* path);

 protected:
  void CreateDefaultFile() override;
  void AddBuiltinPatterns() override {}
  // Members in the object's key order (byte order, not file order); an
  // unparsable text or one that is not an object gives no entries.
  void Load(const char* text, size_t length) override;

 private:
  std::map<uint64_t, int32_t> delays_;  // entry position -> seconds
};
