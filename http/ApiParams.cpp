// Gathering a developer-API request's parameters (see ApiParams.h).
#include "http/ApiParams.h"

#include <strings.h>

#include <cstring>
#include <string>
#include <unordered_map>

#include "foundation/BencJson.h"
#include "foundation/bencoding.h"
#include "foundation/qvlog.h"
#include "http/HttpRequest.h"
#include "http/SyncApiCommon.h"

namespace {

// The log category of the messages below.
constexpr uint32_t kLogApi = 0x400;

// A source that is not a dictionary adds nothing; each member is deep-copied and any existing key
// of that name erased first, so the later source wins.
void copy_members(const BencEntity& source, BencEntity& params) {
  const BencDict* items = source.dict_items();
  if (!items) return;
  for (const auto& item : *items) {
    BencEntity value;
    value.copy_from(item.second);
    params.erase(qstring(item.first.bytes(), item.first.length()).c_str());
    params.insert_key(item.first.bytes(), item.first.length(), value);
  }
}

void read_json(const HttpRequest& r, BencEntity& params) {
  BencJson json(r.body.data(), static_cast<int64_t>(r.body.size()));
  // The parser yields a list whose first element is the document's top value; on failure params
  // stays as it was.
  if (json.last_status() != JsonParser::kOk || json.result().list_size() < 1) {
    log_info(kLogApi, "REST API: Could not parse JSON from %s %s: body of %Lu bytes\n", http_method_name(r.method),
             r.path().c_str(), static_cast<uint64_t>(r.body.size()));
    return;
  }
  // An array or a bare value names no parameters.
  copy_members(*json.result().list_at(0), params);
}

void read_urlencoded(const HttpRequest& r, BencEntity& params) {
  // The "?" makes the form body parse as a query string.
  std::string text = "?" + r.body;
  BencEntity parsed = BencEntity::from_query_string(text.data(), true);
  const BencEntity* fields = parsed.find("");
  if (!fields || !fields->is_dict()) {
    log_info(kLogApi, "REST API: Could not parse urlencoded data from %s %s: body of %Lu bytes\n",
             http_method_name(r.method), r.path().c_str(), static_cast<uint64_t>(r.body.size()));
    return;
  }
  copy_members(*fields, params);
}

}  // namespace

void api_collect_params(const HttpRequest& r, BencEntity& params) {
  params.init_dict();
  if (r.has_body_method()) {
    // The content type must equal one of the two exactly, ignoring case; a type with parameters
    // such as a charset reads no body.
    if (strcasecmp(r.content_type.c_str(), "application/json") == 0) {
      read_json(r, params);
    } else if (strcasecmp(r.content_type.c_str(), "application/x-www-form-urlencoded") == 0) {
      read_urlencoded(r, params);
    }
  }
  // The request's parameters are the query's, then one per multipart field.
  size_t query_count = r.params.size() >= r.parts.size() ? r.params.size() - r.parts.size() : 0;
  for (size_t i = query_count; i < r.params.size(); i++) {
    const qstring& value = r.params[i].second;
    SyncApiCommon::SetText(params, r.params[i].first.c_str(), value.c_str(), strlen(value.c_str()));
  }
  // A name repeated in the query is left out.
  std::unordered_map<std::string, int> seen;
  for (size_t i = 0; i < query_count; i++) seen[r.params[i].first]++;
  for (size_t i = 0; i < query_count; i++) {
    const qstring& name = r.params[i].first;
    // A name that appears twice in the query sets nothing, so a body or multipart value of that
    // name stays.
    if (seen[name] > 1) continue;
    const qstring& value = r.params[i].second;
    SyncApiCommon::SetText(params, name.c_str(), value.data(), value.size());
  }
}
