// The parameters of a developer-API request as a client sends them: a
// request line with its query, a content type (JSON, urlencoded, multipart
// or another) and a body of any bytes, gathered into one dictionary in the
// frame's order. Checked: a name the query gives once holds the query's
// text; every value is a text, a JSON value or a list; the typed readers
// answer one of their four codes for every name.
// Input: a method byte (POST, PUT, PATCH, GET), a content-type byte, a
// query piece, then the body (the rest).
// fuzz-max-len: 8192
// fuzz-runs: 200000
#include <cstdint>
#include <map>
#include <string>

#include "foundation/bencoding.h"
#include "http/ApiParams.h"
#include "http/HttpRequest.h"
#include "http/SyncApiCommon.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  static const char* const kMethods[] = {"POST", "PUT", "PATCH", "GET"};
  static const char* const kTypes[] = {"application/json", "application/x-www-form-urlencoded",
                                       "multipart/form-data; boundary=B", "text/plain"};
  std::string method = kMethods[in.byte() % 4];
  std::string type = kTypes[in.byte() % 4];
  std::string query = in.piece();
  for (char& c : query)
    if (c == ' ' || c == '\r' || c == '\n' || c == '\0') c = '&';
  HttpRequest r;
  std::string line = method + " /api/v2/folders?" + query + " HTTP/1.1";
  if (!r.parse_request_line(line.data(), line.size())) return 0;
  std::string header = "Content-Type: " + type;
  r.parse_header(header.data(), header.size(), "fuzz");
  r.body = in.rest();
  r.parse_multipart();

  BencEntity params;
  api_collect_params(r, params);
  CHECK(params.is_dict());

  // The query's names given once, with their texts.
  size_t query_count = r.params.size() - r.parts.size();
  std::map<std::string, int> seen;
  for (size_t i = 0; i < query_count; i++) seen[r.params[i].first.c_str()]++;
  for (size_t i = 0; i < query_count; i++) {
    if (seen[r.params[i].first.c_str()] != 1) continue;
    const BencEntity* value = params.find(r.params[i].first.c_str());
    CHECK(value && value->is_string());
    size_t length = 0;
    const char* bytes = value->get_bytes(&length);
    CHECK(std::string(bytes, length) == std::string(r.params[i].second.c_str(), r.params[i].second.size()));
  }
  for (const auto& item : *params.dict_items()) {
    std::string name(item.first.bytes(), item.first.length());
    bool b;
    int64_t i64;
    uint64_t u64;
    qstring s;
    for (int answer :
         {SyncApiCommon::GetBool(name.c_str(), params, &b), SyncApiCommon::GetInt64(name.c_str(), params, &i64),
          SyncApiCommon::GetUInt64(name.c_str(), params, &u64), SyncApiCommon::GetString(name.c_str(), params, &s)})
      CHECK(answer >= 0 && answer <= 3);
  }
  return 0;
}
