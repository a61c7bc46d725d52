// Request paths and methods of any shape against the developer API's real
// route table: the router matches without reading past the path, a route
// it reaches has the method asked for and a template whose literal
// segments are those of the path, and its parameters are the path's
// segments in the places of the braces.
// Input: a method byte, then the path (the rest).
// fuzz-max-len: 4096
// fuzz-runs: 200000
#include <cstdint>
#include <string>
#include <vector>

#include "api/ApiRouteTable.h"
#include "foundation/bencoding.h"
#include "http/Router.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

int which_row(uint64_t data, int64_t, BencEntity&, qstring&, qstring&, SyncApiConnection*) {
  size_t count = 0;
  return 1000 + static_cast<int>(reinterpret_cast<const ApiRouteRow*>(data) - api_route_rows(&count));
}

std::vector<std::string> segments(const std::string& path) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    out.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const ApiRouteRow* rows = nullptr;
  static size_t count = 0;
  static bool ready = [] {
    rows = api_route_rows(&count);
    std::vector<RouteRecord> records;
    for (size_t i = 0; i < count; i++)
      records.push_back({rows[i].method, rows[i].path, which_row, reinterpret_cast<uint64_t>(&rows[i])});
    Router::Create(records.data(), records.size());
    return true;
  }();
  (void)ready;
  fuzz::Input in(data, size);
  uint64_t method = in.byte() % 9;
  std::string path = in.rest();
  path = path.substr(0, path.find('\0'));

  BencEntity params;
  params.init_dict();
  qstring type, answer;
  int status = Router::Dispatch(path.c_str(), method, 1, params, type, answer, nullptr);
  std::string cut = path.substr(0, path.find('?'));
  CHECK(params.get_string("##PATH") == cut.c_str());
  if (status == 0) return 0;
  CHECK(status >= 1000 && status < 1000 + static_cast<int>(count));
  const ApiRouteRow& row = rows[status - 1000];
  CHECK(row.method == method);
  CHECK(Router::IsApiPath(cut.c_str()));
  // Without "//" the template's segments line up with the path's (a
  // trailing "/" aside).
  if (cut.find("//") != std::string::npos) return 0;
  std::vector<std::string> want = segments(row.path), got = segments(cut);
  if (got.size() == want.size() + 1 && got.back().empty()) got.pop_back();
  CHECK(got.size() == want.size());
  for (size_t i = 0; i < want.size(); i++) {
    const std::string& w = want[i];
    if (w.size() >= 3 && w.front() == '{' && w.back() == '}') {
      CHECK(params.find(("#" + w.substr(1, w.size() - 2)).c_str()) != nullptr);
    } else {
      CHECK(got[i] == w);
    }
  }
  return 0;
}
