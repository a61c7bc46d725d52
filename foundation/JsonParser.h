// Event reader of JSON over yajl: one virtual handler per JSON event.
// Configuration files, web-interface and API requests, HTTP replies and
// management messages are read through it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/templates.h"

struct yajl_handle_t;

class JsonParser {
 public:
  enum Status { kOk = 0, kCancelled = 1, kError = 2 };

  // Strings are validated as UTF-8 and one top-level value is read.
  // Comments ("//" and "/* */") are refused unless allowed here.
  explicit JsonParser(bool allow_comments = false);
  virtual ~JsonParser();
  JsonParser(const JsonParser&) = delete;
  JsonParser& operator=(const JsonParser&) = delete;

  virtual void on_null() {}
  virtual void on_bool(int value) { (void)value; }
  // A number without fraction or exponent.
  virtual void on_int(int64_t value) { (void)value; }
  virtual void on_double(double value) { (void)value; }
  // An object key: NUL-terminated, `length` bytes (a "\u0000" escape makes
  // a NUL inside it).
  virtual void on_map_key(const char* key, size_t length) { (void)key, (void)length; }
  // A string value, UTF-8 with escapes decoded (not NUL-terminated).
  virtual void on_string(const char* text, size_t length) { (void)text, (void)length; }
  virtual void on_start_map() {}
  virtual void on_end_map() {}
  virtual void on_start_array() {}
  virtual void on_end_array() {}

  // Feeds text (length -1: up to the first NUL); text may come in pieces.
  // A null text ends the input. Returns a Status.
  int parse(const char* text, int64_t length = -1);
  // Status of the last parse call.
  int last_status() const { return last_status_; }
  // Called from a handler: stops the parse, which reports kCancelled.
  void cancel() { cancelled_ = true; }
  // The reader's description of the last error, or "".
  qstring error_text() const;
  // Where the last syntax error is: the line and the byte of that line
  // (each from 1, over all the text fed) where the reader stopped, the last
  // byte of the token it refused; 0 when the last parse did not fail so.
  // Counted in 64 bits: a configuration's line can be longer than 2 GB.
  int64_t error_line() const;
  int64_t error_column() const;

 private:
  static int cb_null(void* ctx);
  static int cb_boolean(void* ctx, int value);
  static int cb_integer(void* ctx, long long value);
  static int cb_double(void* ctx, double value);
  static int cb_string(void* ctx, const unsigned char* text, size_t length);
  static int cb_start_map(void* ctx);
  static int cb_map_key(void* ctx, const unsigned char* key, size_t length);
  static int cb_end_map(void* ctx);
  static int cb_start_array(void* ctx);
  static int cb_end_array(void* ctx);

  yajl_handle_t* handle_ = nullptr;
  bool parsed_ = false;
  bool cancelled_ = false;
  int last_status_ = kOk;
  int64_t line_ = 1;
  int64_t column_ = 1;
};
