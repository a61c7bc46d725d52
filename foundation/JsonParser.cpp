// JsonParser: yajl's callbacks forwarded to the virtual handlers.
#include "foundation/JsonParser.h"

#include <yajl/yajl_parse.h>

#include <cstring>
#include <string>

int JsonParser::cb_null(void* ctx) {
  auto* p = static_cast<JsonParser*>(ctx);
  p->on_null();
  return !p->cancelled_;
}

int JsonParser::cb_boolean(void* ctx, int value) {
  auto* p = static_cast<JsonParser*>(ctx);
  p->on_bool(value ? 1 : 0);
  return !p->cancelled_;
}

int JsonParser::cb_integer(void* ctx, long long value) {
  auto* p = static_cast<JsonParser*>(ctx);
  p->on_int(static_cast<int64_t>(value));
  return !p->cancelled_;
}

int JsonParser::cb_double(void* ctx, double value) {
  auto* p = static_cast<JsonParser*>(ctx);
  p->on_double(value);
  return !p->cancelled_;
}

int JsonParser::cb_string(void* ctx, const unsigned char* text, size_t length) {
  auto* p = static_cast<JsonParser*>(ctx);
  p->on_string(reinterpret_cast<const char*>(text), length);
  return !p->cancelled_;
}

int JsonParser::cb_start_map(void* ctx) {
  auto* p = static_cast<JsonParser*>(ctx);
  p->on_start_map();
  return !p->cancelled_;
}

int JsonParser::cb_map_key(void* ctx, const unsigned char* key, size_t length) {
  auto* p = static_cast<JsonParser*>(ctx);
  std::string k(reinterpret_cast<const char*>(key), length);  // NUL-terminated copy
  p->on_map_key(k.c_str(), length);
  return !p->cancelled_;
}

int JsonParser::cb_end_map(void* ctx) {
  auto* p = static_cast<JsonParser*>(ctx);
  p->on_end_map();
  return !p->cancelled_;
}

int JsonParser::cb_start_array(void* ctx) {
  auto* p = static_cast<JsonParser*>(ctx);
  p->on_start_array();
  return !p->cancelled_;
}

int JsonParser::cb_end_array(void* ctx) {
  auto* p = static_cast<JsonParser*>(ctx);
  p->on_end_array();
  return !p->cancelled_;
}

JsonParser::JsonParser(bool allow_comments) {
  // No raw-number callback: yajl then reports integers and doubles apart.
  static const yajl_callbacks callbacks = {
      cb_null,      cb_boolean, cb_integer, cb_double,      nullptr,      cb_string,
      cb_start_map, cb_map_key, cb_end_map, cb_start_array, cb_end_array,
  };
  handle_ = yajl_alloc(&callbacks, nullptr, this);
  if (!handle_) abort();  // out of memory
  if (allow_comments) yajl_config(handle_, yajl_allow_comments, 1);
}

JsonParser::~JsonParser() {
  qv_assert(parsed_);  // a parser that was never given text
  yajl_free(handle_);
}

int JsonParser::parse(const char* text, int64_t length) {
  parsed_ = true;
  yajl_status st;
  if (!text) {
    st = yajl_complete_parse(handle_);
  } else {
    size_t n = length < 0 ? strlen(text) : static_cast<size_t>(length);
    st = yajl_parse(handle_, reinterpret_cast<const unsigned char*>(text), n);
    // Where the reader is: after the whole piece, or at the last byte it
    // took before its error (one of the token it refused).
    size_t read = n;
    if (st == yajl_status_error) {
      read = yajl_get_bytes_consumed(handle_);
      read = read > n ? n : read > 0 ? read - 1 : 0;
    }
    const char* at = text;
    const char* end = text + read;
    while (const char* line_end = static_cast<const char*>(memchr(at, '\n', static_cast<size_t>(end - at)))) {
      line_++;
      column_ = 1;
      at = line_end + 1;
    }
    column_ += end - at;
  }
  if (cancelled_)  // also for calls after the one a handler stopped
    last_status_ = kCancelled;
  else
    last_status_ = st == yajl_status_ok ? kOk : kError;
  return last_status_;
}

int64_t JsonParser::error_line() const { return last_status_ == kError ? line_ : 0; }

int64_t JsonParser::error_column() const { return last_status_ == kError ? column_ : 0; }

qstring JsonParser::error_text() const {
  if (last_status_ == kOk) return qstring();
  unsigned char* e = yajl_get_error(handle_, 0, nullptr, 0);
  qstring s(reinterpret_cast<const char*>(e));
  yajl_free_error(handle_, e);
  // yajl ends its message with a line break.
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}
