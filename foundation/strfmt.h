// The system's printf-like formatter: the usual conversions plus its own for
// socket addresses, IP addresses, byte blobs, hashes, sizes and URL-escaped
// text. It writes into a fixed buffer or a heap text of at most 1 MiB and
// never fails: what does not fit is cut off.
//
// Placeholder: "%" flags width precision length conversion.
//   flags      "-" left-justify, "+" / " " sign of non-negative signed numbers,
//              "#" prefix "0x" (any radix), "0" zero padding (wins over "-"),
//              ":" fixed point: a decimal point before the last `precision`
//              digits of an integer (12345 with ".2" prints 123.45).
//   width      digits, or "*" taking an integer argument (negative: "-").
//   precision  "." digits, or ".*" taking an integer argument (negative: 0).
//   length     "l" changes nothing; "L" (or "ll") makes integer conversions
//              read 64 bits. Without it they read the low 32 bits of the
//              argument, sign-extended for d/i and zero-extended otherwise, so
//              "%lu" of 2^40 prints 0 and "%Lu" prints 1099511627776. "%Ld"
//              of an int prints its value (signed arguments sign-extend).
//   conversion d i u x X o b c s S m U e p f I V A a B H h Z z %; any other
//              letter prints nothing and takes no argument ("%q").
//
// Which arguments each conversion takes (see fmtargs.h for the kinds):
//   d i u x X o b c I Z z, "*"   any integer (bool, char, enums included)
//   f                            a double, or an integer (its value)
//   s S U e m H h                a C string or any pointer; a literal 0 (NULL)
//                                counts as a null pointer
//   p                            any pointer or integer
//   V                            Ipv6Bytes
//   A a                          a SockAddr, by reference or by pointer
//   B                            a byte Vector / CharBuffer pointer or FmtBytes
// An argument of any other kind is used up and prints "<BADARG>"; a
// conversion whose argument is missing prints "<MISSING>". Neither reads
// memory the caller did not hand in.
//
// Texts given to "U" and "e", padding and precision runs have no size limit:
// they are written in pieces, never built whole on the stack.
#pragma once

#include "foundation/fmtargs.h"
#include "foundation/templates.h"

// Output record of the engine. Every write is first cut to the room left
// (limit - position), so a sink never receives more than `limit` bytes.
struct StrFmtSink {
  // Stores `count` bytes at the current position (already cut to the room).
  void (*write)(StrFmtSink* sink, const char* bytes, size_t count) = nullptr;
  uint64_t position = 0;  // bytes written so far
  uint64_t limit = 0;     // the most bytes the sink may receive
  union {
    char* buffer;      // fixed buffer: the next byte to write
    CharBuffer* heap;  // heap sink
    void* user;        // any other sink
  };

  StrFmtSink() : buffer(nullptr) {}
  bool full() const { return position >= limit; }
  // Writes what fits of the bytes.
  void put(const char* bytes, size_t count) {
    if (position >= limit) return;
    if (count > limit - position) count = static_cast<size_t>(limit - position);
    write(this, bytes, count);
    position += count;
  }

  // A sink over a fixed buffer of `size` >= 1 bytes (limit size - 1).
  static StrFmtSink fixed(char* buf, size_t size);
  // A heap sink appending to `out`, capped at 1,048,576 bytes.
  static StrFmtSink growing(CharBuffer* out);

  // Integer in radix 2..36. `precision` < 0: none. `flags`: kFlag* bits.
  void write_number(uint64_t value, bool is_signed, int radix, int64_t width, int64_t precision, unsigned flags,
                    bool upper);
  // Text padded with spaces to the width (after it with "-"); an empty text
  // writes nothing at all.
  void write_padded(const char* text, size_t len, int64_t width, unsigned flags);
  // Dotted IPv4 of a host-order number (first octet in the top byte).
  void write_ipv4(uint32_t ip, int64_t width, int64_t precision, unsigned flags);
  // Socket address from its family byte, 16 address bytes and port.
  void write_sockaddr(uint8_t family, const unsigned char* addr, uint16_t port, bool with_port, int64_t width,
                      int64_t precision);
  // Byte count with unit. `at_least_k`: never in "B" ("%z").
  void write_size(uint64_t value, bool negative, int64_t width, unsigned flags, bool at_least_k);
  // URL-escaped text ("%U"), or every byte escaped ("%e"), padded to the
  // width; an empty text writes nothing at all.
  void write_escaped(const unsigned char* text, size_t len, int64_t width, unsigned flags, bool escape_all);
  // Two hexadecimal digits a byte.
  void write_hex(const unsigned char* bytes, size_t len, bool upper);
  // Fixed point with `precision` fraction digits (6 when < 0), spaces after
  // it up to the width.
  void write_double(double v, int64_t width, int64_t precision, unsigned flags);
};

// Flag bits of a placeholder.
enum : unsigned {
  kFlagLeft = 1,     // "-"
  kFlagPlus = 2,     // "+"
  kFlagSpace = 4,    // " "
  kFlagPrefix = 8,   // "#"
  kFlagZero = 16,    // "0"
  kFlagPoint = 128,  // ":"
};

// The engine behind every form below.
void format_engine(StrFmtSink* sink, const char* fmt, FmtArgs args);

// Fixed buffer of `size` bytes: returns the bytes written (at most
// size - 1); the text is NUL-terminated. A size of 0 writes nothing.
int vformat_buf(char* buf, size_t size, const char* fmt, FmtArgs args);
// Heap text (free()) of at most 1,048,576 bytes plus the NUL.
char* vformat_alloc(const char* fmt, FmtArgs args);
char* vformat_alloc_len(const char* fmt, size_t* length, FmtArgs args);
// Kept in word 2 of the calling thread's scratch block until the next call.
const char* vformat_tls(const char* fmt, FmtArgs args);
// Console output of the core (standard error); returns the bytes written.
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
// Formats (at most 1 MiB) into `out`, replacing its text.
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
