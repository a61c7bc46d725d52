// The system's printf-like formatter: the usual conversions plus its own for
// socket addresses, IP addresses, byte blobs, hashes, sizes and URL-escaped
// text. It writes into a fixed buffer or a heap text of at most 1 MiB and
// never fails: what does not fit is cut off.
//
// Arguments are typed (see fmtargs.h): integer conversions without "L" read
// 32 bits of the value (sign-extended for d/i, zero-extended otherwise), "L"
// reads 64 bits, so "%lu" of 2^40 prints 0 exactly as the format asks.
#pragma once

#include "foundation/fmtargs.h"
#include "foundation/templates.h"

struct StrFmtSink;

// The engine behind every form below.
void format_engine(StrFmtSink* sink, const char* fmt, FmtArgs args);

// Fixed buffer of `size` >= 1 bytes: returns the bytes written (at most
// size - 1); the text is NUL-terminated.
int vformat_buf(char* buf, size_t size, const char* fmt, FmtArgs args);
// Heap text (free()) of at most 1,048,576 bytes plus the NUL.
char* vformat_alloc(const char* fmt, FmtArgs args);
char* vformat_alloc_len(const char* fmt, size_t* length, FmtArgs args);
// Kept in word 2 of the calling thread's scratch block until the next call.
const char* vformat_tls(const char* fmt, FmtArgs args);
// Console output of the core (standard error).
int vdebug_printf(const char* fmt, FmtArgs args);

template <typename... A>
int format_buf(char* buf, size_t size, const char* fmt, const A&... args) {
  auto a = fmt_args(args...);
  return vformat_buf(buf, size, fmt, a.view());
}
template <typename... A>
char* format_alloc(const char* fmt, const A&... args) {
  auto a = fmt_args(args...);
  return vformat_alloc(fmt, a.view());
}
template <typename... A>
const char* format_tls(const char* fmt, const A&... args) {
  auto a = fmt_args(args...);
  return vformat_tls(fmt, a.view());
}
template <typename... A>
int debug_printf(const char* fmt, const A&... args) {
  auto a = fmt_args(args...);
  return vdebug_printf(fmt, a.view());
}
// Formats into a heap text and adopts it into `out`.
void vstring_fmt(qstring& out, const char* fmt, FmtArgs args);
template <typename... A>
void string_fmt(qstring& out, const char* fmt, const A&... args) {
  auto a = fmt_args(args...);
  vstring_fmt(out, fmt, a.view());
}
template <typename... A>
qstring string_fmt(const char* fmt, const A&... args) {
  qstring out;
  auto a = fmt_args(args...);
  vstring_fmt(out, fmt, a.view());
  return out;
}
