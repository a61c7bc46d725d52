// The window table "config.json" of an interface folder, which the user (or
// anyone who can write that folder) controls. Checked: a table read is read
// the same again; a refused one leaves the output as it was; the records
// read, written back with the JSON writer and read again, give the same
// numbers and switches, and the same text once more when written (the writer
// puts U+FFFD for byte runs that are not UTF-8, which the reader lets
// through in overlong forms).
// Input: the file's bytes.
// fuzz-max-len: 4096
// fuzz-runs: 200000
#include <cstdint>
#include <string>
#include <vector>

#include "desktop/WindowTable.h"
#include "foundation/bencoding.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

bool SameTexts(const WindowInfo& a, const WindowInfo& b) {
  return a.id == b.id && a.html == b.html && a.parameter == b.parameter;
}

bool SameFigures(const WindowInfo& a, const WindowInfo& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height && a.topmost == b.topmost &&
         a.min_width == b.min_width && a.min_height == b.min_height && a.resizeable == b.resizeable;
}

bool SameTables(const std::vector<WindowInfo>& a, const std::vector<WindowInfo>& b, bool texts) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (!SameFigures(a[i], b[i]) || (texts && !SameTexts(a[i], b[i]))) return false;
  return true;
}

std::string Write(const std::vector<WindowInfo>& table) {
  BencEntity list;
  list.init_list();
  for (const WindowInfo& info : table) {
    BencEntity record;
    record.init_dict();
    record.set_string("id", info.id.data(), static_cast<int64_t>(info.id.size()));
    record.set_string("html", info.html.data(), static_cast<int64_t>(info.html.size()));
    record.set_string("parameter", info.parameter.data(), static_cast<int64_t>(info.parameter.size()));
    record.set_int("width", info.width);
    record.set_int("height", info.height);
    record.set_int("min-width", info.min_width);
    record.set_int("min-height", info.min_height);
    BencEntity topmost, resizeable;
    topmost.set_json_bool(info.topmost);
    resizeable.set_json_bool(info.resizeable);
    record.insert("topmost", topmost);
    record.insert("resizeable", resizeable);
    list.list_append(record);
  }
  return list.to_json_string().c_str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  std::vector<WindowInfo> first(1);
  first[0].id = "untouched";
  if (!ReadWindowTable(text, size, &first)) {
    CHECK(first.size() == 1 && first[0].id == "untouched");
    return 0;
  }
  std::vector<WindowInfo> again;
  CHECK(ReadWindowTable(text, size, &again));
  CHECK(SameTables(first, again, true));

  std::string written = Write(first);
  std::vector<WindowInfo> back;
  CHECK(ReadWindowTable(written.data(), written.size(), &back));
  CHECK(SameTables(first, back, false));
  CHECK(Write(back) == written);
  return 0;
}
