// BencJson: reads a JSON document into a BencEntity tree, so that JSON and
// bencode data are read with the same accessors. The document is element 0
// of the result list.
#pragma once

#include <string>
#include <vector>

#include "foundation/JsonParser.h"
#include "foundation/bencoding.h"

class BencJson : public JsonParser {
 public:
  // One open container of the document being built.
  struct BuildMode {
    bool dict = false;
    std::string key;                  // pending key of a dictionary
    BencEntity* container = nullptr;  // null: the value is being dropped
    // Adds to the container; null when the value was dropped (a dictionary
    // keeps the first value of a key).
    BencEntity* add(BencEntity& value);
  };

  explicit BencJson(bool allow_comments = false);
  // Parses the whole text and ends the input; see last_status().
  BencJson(const char* text, int64_t length, bool allow_comments = false);

  // A list whose element 0 is the document (after a failed parse it may
  // hold the part built before the error).
  BencEntity& result() { return result_; }
  // The document nested deeper than the cap and was refused.
  bool too_deep() const { return too_deep_; }

  void on_null() override;
  void on_bool(int value) override;
  void on_int(int64_t value) override;
  void on_double(double value) override;
  void on_map_key(const char* key, size_t length) override;
  void on_string(const char* text, size_t length) override;
  void on_start_map() override;
  void on_end_map() override;
  void on_start_array() override;
  void on_end_array() override;

 private:
  void add(BencEntity& value);
  void open(bool dict);

  BencEntity result_;
  std::vector<BuildMode> stack_;
  bool too_deep_ = false;
};
