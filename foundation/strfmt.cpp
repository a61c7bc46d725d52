// Formatter engine (interim: a reduced set of conversions until the full
// engine lands).
#include "foundation/strfmt.h"

#include <cstdio>

struct StrFmtSink {
  CharBuffer* heap = nullptr;
  char* target = nullptr;
  uint64_t position = 0;
  uint64_t limit = 0;
  void write(const char* p, size_t n) {
    if (position >= limit) return;
    if (n > limit - position) n = limit - position;
    if (heap)
      heap->append(p, n);
    else {
      memcpy(target, p, n);
      target += n;
    }
    position += n;
  }
};

void format_engine(StrFmtSink* sink, const char* fmt, FmtArgs args) {
  size_t ai = 0;
  char tmp[64];
  while (*fmt) {
    if (*fmt != '%') {
      const char* s = fmt;
      while (*fmt && *fmt != '%') fmt++;
      sink->write(s, fmt - s);
      continue;
    }
    fmt++;
    bool is64 = false;
    while (*fmt == 'l' || *fmt == 'L') is64 |= *fmt++ == 'L';
    char c = *fmt ? *fmt++ : 0;
    FmtArg a = ai < args.count ? args.args[ai] : FmtArg();
    switch (c) {
      case '%': sink->write("%", 1); continue;
      case 's': case 'S': {
        ai++;
        const char* s = static_cast<const char*>(a.p);
        if (!s) s = "<NULL>";
        sink->write(s, strlen(s));
        continue;
      }
      case 'd': case 'i':
        ai++;
        snprintf(tmp, sizeof tmp, "%lld", is64 ? (long long)a.i : (long long)(int32_t)a.i);
        break;
      case 'u':
        ai++;
        snprintf(tmp, sizeof tmp, "%llu", is64 ? (unsigned long long)a.u : (unsigned long long)(uint32_t)a.u);
        break;
      case 'x':
        ai++;
        snprintf(tmp, sizeof tmp, "%llx", is64 ? (unsigned long long)a.u : (unsigned long long)(uint32_t)a.u);
        break;
      case 'c':
        ai++;
        tmp[0] = (char)a.i;
        tmp[1] = 0;
        break;
      default: tmp[0] = 0; break;
    }
    sink->write(tmp, strlen(tmp));
  }
}

int vformat_buf(char* buf, size_t size, const char* fmt, FmtArgs args) {
  StrFmtSink s;
  s.target = buf;
  s.limit = size - 1;
  format_engine(&s, fmt, args);
  *s.target = 0;
  return static_cast<int>(s.position);
}

char* vformat_alloc_len(const char* fmt, size_t* length, FmtArgs args) {
  CharBuffer out;
  StrFmtSink s;
  s.heap = &out;
  s.limit = 1048576;
  format_engine(&s, fmt, args);
  if (length) *length = out.count;
  return out.take_cstr();
}

char* vformat_alloc(const char* fmt, FmtArgs args) { return vformat_alloc_len(fmt, nullptr, args); }

const char* vformat_tls(const char* fmt, FmtArgs args) {
  TlsBlock* b = tls_get_block();
  free(b->words[2]);
  b->words[2] = vformat_alloc(fmt, args);
  return static_cast<const char*>(b->words[2]);
}

int vdebug_printf(const char* fmt, FmtArgs args) {
  size_t n = 0;
  char* s = vformat_alloc_len(fmt, &n, args);
  fwrite(s, 1, n, stderr);
  free(s);
  return static_cast<int>(n);
}

void vstring_fmt(qstring& out, const char* fmt, FmtArgs args) {
  out = qstring::adopt(vformat_alloc(fmt, args));
}
