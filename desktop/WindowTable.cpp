// The window table's reader: an event reader that keeps a stack of the open
// items (the array, a record, a record's key) and stops at the first event
// that does not fit the table's shape.
#include "desktop/WindowTable.h"

#include <climits>
#include <cmath>
#include <cstring>

#include "foundation/JsonParser.h"

namespace {

enum Field { kId, kHtml, kParameter, kWidth, kHeight, kMinWidth, kMinHeight, kTopmost, kResizeable, kNone };
enum class Kind { kString, kNumber, kBool };

struct KeyRow {
  const char* name;
  Field field;
  Kind kind;
};

constexpr KeyRow kKeys[] = {
    {"id", kId, Kind::kString},
    {"html", kHtml, Kind::kString},
    {"parameter", kParameter, Kind::kString},
    {"width", kWidth, Kind::kNumber},
    {"height", kHeight, Kind::kNumber},
    {"min-width", kMinWidth, Kind::kNumber},
    {"min-height", kMinHeight, Kind::kNumber},
    {"topmost", kTopmost, Kind::kBool},
    {"resizeable", kResizeable, Kind::kBool},
};

const KeyRow* FindKey(const char* key, size_t length) {
  for (const KeyRow& row : kKeys)
    if (strlen(row.name) == length && memcmp(row.name, key, length) == 0) return &row;
  return nullptr;
}

// Whole numbers like atoi (a fraction is cut off), kept inside int32.
int32_t ToInt32(double value) {
  if (!(value > INT32_MIN)) return INT32_MIN;
  if (!(value < INT32_MAX)) return INT32_MAX;
  return static_cast<int32_t>(std::trunc(value));
}

class TableReader : public JsonParser {
 public:
  TableReader() : JsonParser(true) {}

  void on_start_array() override {
    // Only the table itself is an array.
    if (!stack_.empty() || done_) return cancel();
    stack_.push_back(nullptr);
  }
  void on_end_array() override {
    if (stack_.size() != 1 || stack_.back() != nullptr) return cancel();
    stack_.pop_back();
    done_ = true;
  }
  void on_start_map() override {
    if (stack_.size() != 1) return cancel();
    record_ = WindowInfo();
    stack_.push_back(&kRecord);
  }
  void on_end_map() override {
    if (stack_.size() != 2 || stack_.back() != &kRecord) return cancel();
    stack_.pop_back();
    if (record_.min_width == -1) record_.min_width = record_.width;
    if (record_.min_height == -1) record_.min_height = record_.height;
    records_.push_back(record_);
  }
  void on_map_key(const char* key, size_t length) override {
    const KeyRow* row = FindKey(key, length);
    if (!row || stack_.size() != 2 || stack_.back() != &kRecord) return cancel();
    stack_.push_back(row);
  }
  void on_string(const char* text, size_t length) override {
    const KeyRow* row = Value(Kind::kString);
    if (!row) return;
    qstring value(text, length);
    if (row->field == kId) record_.id = value;
    if (row->field == kHtml) record_.html = value;
    if (row->field == kParameter) record_.parameter = value;
  }
  void on_int(int64_t value) override {
    Number(value < INT32_MIN ? INT32_MIN : value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value));
  }
  void on_double(double value) override { Number(ToInt32(value)); }
  // No key takes null: the table does not load.
  void on_null() override { cancel(); }
  void on_bool(int value) override {
    const KeyRow* row = Value(Kind::kBool);
    if (!row) return;
    (row->field == kTopmost ? record_.topmost : record_.resizeable) = value != 0;
  }

  bool complete() const { return done_ && last_status() == kOk; }
  std::vector<WindowInfo>& records() { return records_; }

 private:
  static constexpr KeyRow kRecord = {"window", kNone, Kind::kString};

  // Pops the key the value belongs to; null (and the parse stopped) when the
  // value is not a record's key of that kind.
  const KeyRow* Value(Kind kind) {
    if (stack_.size() != 3 || stack_.back()->kind != kind) {
      cancel();
      return nullptr;
    }
    const KeyRow* row = stack_.back();
    stack_.pop_back();
    return row;
  }
  void Number(int32_t value) {
    const KeyRow* row = Value(Kind::kNumber);
    if (!row) return;
    if (row->field == kWidth) record_.width = value;
    if (row->field == kHeight) record_.height = value;
    if (row->field == kMinWidth) record_.min_width = value;
    if (row->field == kMinHeight) record_.min_height = value;
  }

  // Open items: null for the array, kRecord for a record, a key row.
  std::vector<const KeyRow*> stack_;
  WindowInfo record_;
  std::vector<WindowInfo> records_;
  bool done_ = false;
};

}  // namespace

bool ReadWindowTable(const char* text, size_t length, std::vector<WindowInfo>* out) {
  TableReader reader;
  reader.parse(text, static_cast<int64_t>(length));
  reader.parse(nullptr);
  if (!reader.complete()) return false;
  out->swap(reader.records());
  return true;
}
