// Typed arguments of the formatter. Every variadic text builder (format_buf,
// string_fmt, the log calls) turns its arguments into an array of FmtArg, so
// the formatter engine always knows each argument's kind and width and never
// reads one as the wrong type. Which kinds each conversion takes: strfmt.h.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

// The 16 bytes of an IPv6 address passed by value (conversion "V").
struct Ipv6Bytes {
  unsigned char b[16];
};

// A run of bytes for "%B" (hex dump). Byte vectors convert to one by
// themselves; other byte containers pass one explicitly.
struct FmtBytes {
  const void* data;
  uint64_t size;
};

struct FmtArg {
  enum Kind : uint8_t {
    kNone,
    kInt32,     // i, sign-extended
    kUInt32,    // u
    kInt64,     // i
    kUInt64,    // u
    kDouble,    // d
    kCStr,      // p, a C string (or null)
    kPtr,       // p, any other address (or null)
    kIpv6,      // v6
    kSockAddr,  // v6 holds the 16 address bytes, with family and port below
    kBytes,     // bytes
  };
  Kind kind = kNone;
  uint8_t family = 0;  // kSockAddr: 2 (IPv4) or 30 (IPv6)
  uint16_t port = 0;   // kSockAddr, host order
  union {
    int64_t i;
    uint64_t u;
    double d;
    const void* p;
    unsigned char v6[16];
    FmtBytes bytes;
  };
  FmtArg() : u(0) {}
};

// A view of the arguments of one call; `count` may be 0.
struct FmtArgs {
  const FmtArg* args = nullptr;
  size_t count = 0;
};

inline FmtArg fmt_make_int(int64_t v, FmtArg::Kind k) {
  FmtArg a;
  a.kind = k;
  a.i = v;
  return a;
}
inline FmtArg fmt_make_uint(uint64_t v, FmtArg::Kind k) {
  FmtArg a;
  a.kind = k;
  a.u = v;
  return a;
}

inline FmtArg qv_fmt_arg(bool v) { return fmt_make_int(v ? 1 : 0, FmtArg::kInt32); }
inline FmtArg qv_fmt_arg(char v) { return fmt_make_int(v, FmtArg::kInt32); }
inline FmtArg qv_fmt_arg(signed char v) { return fmt_make_int(v, FmtArg::kInt32); }
inline FmtArg qv_fmt_arg(unsigned char v) { return fmt_make_uint(v, FmtArg::kUInt32); }
inline FmtArg qv_fmt_arg(short v) { return fmt_make_int(v, FmtArg::kInt32); }
inline FmtArg qv_fmt_arg(unsigned short v) { return fmt_make_uint(v, FmtArg::kUInt32); }
inline FmtArg qv_fmt_arg(int v) { return fmt_make_int(v, FmtArg::kInt32); }
inline FmtArg qv_fmt_arg(unsigned v) { return fmt_make_uint(v, FmtArg::kUInt32); }
inline FmtArg qv_fmt_arg(long v) { return fmt_make_int(v, FmtArg::kInt64); }
inline FmtArg qv_fmt_arg(unsigned long v) { return fmt_make_uint(v, FmtArg::kUInt64); }
inline FmtArg qv_fmt_arg(long long v) { return fmt_make_int(v, FmtArg::kInt64); }
inline FmtArg qv_fmt_arg(unsigned long long v) { return fmt_make_uint(v, FmtArg::kUInt64); }
inline FmtArg qv_fmt_arg(double v) {
  FmtArg a;
  a.kind = FmtArg::kDouble;
  a.d = v;
  return a;
}
inline FmtArg qv_fmt_arg(float v) { return qv_fmt_arg(static_cast<double>(v)); }
inline FmtArg qv_fmt_arg(const char* s) {
  FmtArg a;
  a.kind = FmtArg::kCStr;
  a.p = s;
  return a;
}
inline FmtArg qv_fmt_arg(std::nullptr_t) {
  FmtArg a;
  a.kind = FmtArg::kPtr;
  a.p = nullptr;
  return a;
}
inline FmtArg qv_fmt_arg(const Ipv6Bytes& v) {
  FmtArg a;
  a.kind = FmtArg::kIpv6;
  memcpy(a.v6, v.b, 16);
  return a;
}
inline FmtArg qv_fmt_arg(const FmtBytes& b) {
  FmtArg a;
  a.kind = FmtArg::kBytes;
  a.bytes = b;
  return a;
}
// Byte vectors print their bytes under "%B" (a null pointer prints nothing).
template <typename T>
class Vector;
class CharBuffer;
FmtArg qv_fmt_arg(const Vector<unsigned char>* v);
FmtArg qv_fmt_arg(const Vector<char>* v);
FmtArg qv_fmt_arg(const CharBuffer* v);
// Any other pointer: %p, %m, %H and friends read it as an address.
template <typename T>
FmtArg qv_fmt_arg(const T* p) {
  FmtArg a;
  a.kind = FmtArg::kPtr;
  a.p = p;
  return a;
}
template <typename E>
requires std::is_enum_v<E> FmtArg qv_fmt_arg(E e) { return qv_fmt_arg(static_cast<std::underlying_type_t<E>>(e)); }
// Strings of the system and the standard library print as their C string.
template <typename S>
requires requires(const S& s) {
  { s.c_str() } -> std::convertible_to<const char*>;
}
FmtArg qv_fmt_arg(const S& s) { return qv_fmt_arg(static_cast<const char*>(s.c_str())); }

// Holds the converted arguments of one call on the caller's stack.
template <size_t N>
struct FmtArgArray {
  FmtArg a[N == 0 ? 1 : N];
  FmtArgs view() const { return FmtArgs{a, N}; }
};

template <typename... A>
FmtArgArray<sizeof...(A)> fmt_args(const A&... args) {
  return FmtArgArray<sizeof...(A)>{{qv_fmt_arg(args)...}};
}
