// The formatter engine: reads each placeholder of a format, takes its typed
// argument and hands the conversion to the sink writers (StrFmtSink.cpp);
// plus the fixed-buffer, heap, per-thread and string front ends.
#include "foundation/strfmt.h"

#include <arpa/inet.h>

#include <cstdio>
#include <string>

namespace {

constexpr const char kMissing[] = "<MISSING>";
constexpr const char kBadArg[] = "<BADARG>";
// Width and precision digits stop accumulating once they reach this, so a long run such as
// "%99999999999999999999d" cannot overflow int64; the sink cuts the padding anyway.
constexpr int64_t kMaxWidth = int64_t{1} << 40;  // far beyond any sink limit

void put_literal(StrFmtSink* s, const char* text, size_t n) { s->put(text, n); }

bool is_integer(const FmtArg& a) { return a.kind >= FmtArg::kInt32 && a.kind <= FmtArg::kUInt64; }
bool is_signed_kind(const FmtArg& a) { return a.kind == FmtArg::kInt32 || a.kind == FmtArg::kInt64; }

// The integer value as the placeholder reads it: 64 bits with "L", else the
// low 32 bits, sign-extended for signed conversions.
uint64_t integer_value(const FmtArg& a, bool wide, bool signed_conv) {
  // Example: 0xFFFFFFFF with "%d" reads the low 32 bits as int32 and gives -1, with "%u"
  // 4294967295; 2^40 with "%u" gives 0.
  uint64_t v = a.u;
  if (wide) return v;
  if (signed_conv) return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(v)));
  return v & 0xFFFFFFFFu;
}

// A pointer argument for the text and blob conversions; false when the
// argument is of another kind. A literal 0 (NULL) counts as null.
bool pointer_value(const FmtArg& a, const void** out) {
  if (a.kind == FmtArg::kCStr || a.kind == FmtArg::kPtr) {
    *out = a.p;
    return true;
  }
  // An integer 0 counts as null, so a NULL written as 0 prints "<NULL>" rather than "<BADARG>";
  // any other integer is a bad argument here.
  if (is_integer(a) && a.u == 0) {
    *out = nullptr;
    return true;
  }
  return false;
}

// Text pointers below this cannot be valid addresses: they are small
// integers passed by mistake.
bool bad_address(const void* p) { return reinterpret_cast<uintptr_t>(p) < 0x10000; }

// Writes "<NULL>" for a null text and "<ERROR>" for one that cannot be an
// address; true when it did, and the text must not be read.
bool write_unreadable(StrFmtSink* s, const void* p, int64_t width, unsigned flags) {
  if (!p)
    s->write_padded("<NULL>", 6, width, flags);
  else if (bad_address(p))
    s->write_padded("<ERROR>", 7, width, flags);
  else
    return false;
  return true;
}

}  // namespace

// Each pass copies the literal text up to the next "%", reads one placeholder and writes its
// conversion. Arguments are used in order by take: a "*" width or precision takes its argument
// before the conversion takes its own.
void format_engine(StrFmtSink* sink, const char* fmt, FmtArgs args) {
  // A null format writes nothing; vformat_buf still terminates its buffer.
  if (!fmt) return;
  size_t next = 0;
  // take never reads past args.count: a missing argument gives false and never reads outside the
  // array.
  auto take = [&](const FmtArg** out) {
    if (next >= args.count) return false;
    *out = &args.args[next++];
    return true;
  };

  for (;;) {
    // Checked before each literal, so work ends once the sink is full; put never passes limit,
    // hence the equality assert.
    if (sink->position >= sink->limit) {
      qv_assert(sink->position == sink->limit);
      return;
    }
    const char* lit = fmt;
    // strchrnul returns the terminating NUL when no "%" is left, so the literal tail is written
    // and the loop ends just below.
    fmt = strchrnul(fmt, '%');
    if (fmt != lit) sink->put(lit, static_cast<size_t>(fmt - lit));
    if (!*fmt) return;
    fmt++;

    // Flags, width, precision, length.
    unsigned flags = 0;
    // Flags may repeat in any order: "%-05d" sets both left and zero. A "0" here is always a flag,
    // because width digits come after.
    for (;; fmt++) {
      if (*fmt == '-')
        flags |= kFlagLeft;
      else if (*fmt == '+')
        flags |= kFlagPlus;
      else if (*fmt == ' ')
        flags |= kFlagSpace;
      else if (*fmt == '#')
        flags |= kFlagPrefix;
      else if (*fmt == '0')
        flags |= kFlagZero;
      else if (*fmt == ':')
        flags |= kFlagPoint;
      else
        break;
    }
    int64_t width = 0;
    if (*fmt == '*') {
      fmt++;
      const FmtArg* a;
      // A "*" whose argument is missing or not an integer leaves the width 0; a present argument
      // is still used up. Example: -8 gives width 8 with left-justify.
      if (take(&a) && is_integer(*a)) {
        int64_t w = static_cast<int32_t>(a->u);
        if (w < 0) {
          flags |= kFlagLeft;
          w = -w;
        }
        width = w;
      }
    } else {
      while (*fmt >= '0' && *fmt <= '9') {
        if (width < kMaxWidth) width = width * 10 + (*fmt - '0');
        fmt++;
      }
    }
    int64_t precision = -1;
    if (*fmt == '.') {
      fmt++;
      if (*fmt == '*') {
        fmt++;
        const FmtArg* a;
        if (take(&a) && is_integer(*a)) {
          int64_t p = static_cast<int32_t>(a->u);
          precision = p < 0 ? 0 : p;
        }
      } else if (*fmt >= '0' && *fmt <= '9') {
        // A "." with neither digits nor "*" after it leaves precision at -1, so "%.d" acts as
        // "%d".
        precision = 0;
        while (*fmt >= '0' && *fmt <= '9') {
          if (precision < kMaxWidth) precision = precision * 10 + (*fmt - '0');
          fmt++;
        }
      }
    }
    bool wide = false;
    if (*fmt == 'L') {
      wide = true;
      fmt++;
    } else if (*fmt == 'l') {
      fmt++;
      // A single "l" is skipped and leaves the read at 32 bits.
      if (*fmt == 'l') {  // C habit: "ll" is 64-bit too
        wide = true;
        fmt++;
      }
    }
    const char conv = *fmt;
    // A format that ends inside a placeholder, such as "%-5", also prints nothing for it.
    if (!conv) return;  // a lone "%" at the end prints nothing
    fmt++;

    const FmtArg* a = nullptr;
    switch (conv) {
      // "%%" prints "%" and uses no argument.
      case '%': sink->put("%", 1); continue;
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X':
      case 'o':
      case 'b':
      case 's':
      case 'S':
      case 'm':
      case 'U':
      case 'e':
      case 'p':
      case 'f':
      case 'I':
      case 'V':
      case 'A':
      case 'a':
      case 'B':
      case 'H':
      case 'h':
      case 'Z':
      case 'z':
      case 'c':
        // Later placeholders are all missing too, since take only moves forward; the rest of the
        // literal text is still written.
        if (!take(&a)) {
          put_literal(sink, kMissing, sizeof kMissing - 1);
          continue;
        }
        break;
      // Taking no argument keeps the later placeholders matched to their arguments.
      default: continue;  // unknown letter: nothing, no argument
    }

    // A bad argument is still used up; "<BADARG>" is written after the conversion switch.
    bool bad = false;
    switch (conv) {
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X':
      case 'o':
      case 'b': {
        if (!is_integer(*a)) {
          bad = true;
          break;
        }
        const bool sgn = conv == 'd' || conv == 'i';
        const int radix = conv == 'o' ? 8 : conv == 'b' ? 2 : (conv == 'x' || conv == 'X') ? 16 : 10;
        sink->write_number(integer_value(*a, wide, sgn), sgn, radix, width, precision, flags, conv == 'X');
        break;
      }
      case 'c': {
        if (!is_integer(*a)) {
          bad = true;
          break;
        }
        // Only the low byte of the integer is printed.
        char ch = static_cast<char>(a->u);
        sink->write_padded(&ch, 1, width, flags);
        break;
      }
      case 's':
      case 'S': {
        const void* p;
        if (!pointer_value(*a, &p)) {
          bad = true;
          break;
        }
        if (write_unreadable(sink, p, width, flags)) break;
        // Only as much of the text is scanned as can matter: what fits in
        // the sink, or the width when that is larger.
        uint64_t room = sink->limit - sink->position;
        uint64_t scan = room > static_cast<uint64_t>(width) ? room : static_cast<uint64_t>(width);
        // Precision cuts the scan further: "%.3s" of "abcdef" scans 3 bytes and prints "abc".
        if (precision >= 0 && static_cast<uint64_t>(precision) < scan) scan = precision;
        size_t len = strnlen(static_cast<const char*>(p), scan);
        sink->write_padded(static_cast<const char*>(p), len, width, flags);
        break;
      }
      case 'm': {
        const void* p;
        if (!pointer_value(*a, &p)) {
          bad = true;
          break;
        }
        if (precision <= 0) break;  // the length is required
        if (write_unreadable(sink, p, width, flags)) break;
        // Exactly `precision` bytes are copied, NULs included, with no scan for a terminator.
        sink->write_padded(static_cast<const char*>(p), static_cast<size_t>(precision), width, flags);
        break;
      }
      case 'U':
      case 'e': {
        const void* p;
        if (!pointer_value(*a, &p)) {
          bad = true;
          break;
        }
        if (write_unreadable(sink, p, width, flags)) break;
        // With a precision the text needs no NUL; without one, strlen measures all of it.
        size_t len = precision >= 0 ? static_cast<size_t>(precision) : strlen(static_cast<const char*>(p));
        sink->write_escaped(static_cast<const unsigned char*>(p), len, width, flags, conv == 'e');
        break;
      }
      case 'p': {
        uint64_t v;
        if (a->kind == FmtArg::kCStr || a->kind == FmtArg::kPtr)
          v = reinterpret_cast<uintptr_t>(a->p);
        else if (is_integer(*a))
          v = a->u;
        else {
          bad = true;
          break;
        }
        sink->write_number(v, false, 16, width, precision >= 0 ? precision : 16, flags | kFlagPrefix, false);
        break;
      }
      case 'f': {
        double v;
        // Signed kinds convert through the signed member, so -3 prints -3.000000 with the default
        // 6 digits.
        if (a->kind == FmtArg::kDouble)
          v = a->d;
        else if (is_signed_kind(*a))
          v = static_cast<double>(a->i);
        else if (is_integer(*a))
          v = static_cast<double>(a->u);
        else {
          bad = true;
          break;
        }
        sink->write_double(v, width, precision, flags);
        break;
      }
      case 'I':
        if (!is_integer(*a)) {
          bad = true;
          break;
        }
        sink->write_ipv4(static_cast<uint32_t>(a->u), width, precision, flags);
        break;
      case 'V': {
        if (a->kind != FmtArg::kIpv6) {
          bad = true;
          break;
        }
        char text[INET6_ADDRSTRLEN];
        // A failed conversion prints "<ERROR>" in place of the address.
        if (!inet_ntop(AF_INET6, a->v6, text, sizeof text)) {
          sink->write_padded("<ERROR>", 7, width, flags);
          break;
        }
        size_t len = strlen(text);
        // Precision cuts the address text as it cuts "%s".
        if (precision >= 0 && static_cast<uint64_t>(precision) < len) len = precision;
        sink->write_padded(text, len, width, flags);
        break;
      }
      case 'A':
      case 'a': {
        // Only a SockAddr is written as an address, with its port for "A"; a null pointer is
        // reported and prints "<NULL>", and anything else is bad.
        if (a->kind == FmtArg::kSockAddr) {
          sink->write_sockaddr(a->family, a->v6, a->port, conv == 'A', width, precision);
          break;
        }
        const void* p;
        if (pointer_value(*a, &p) && !p) {
          qv_assert(p != nullptr);  // reported: a null address
          sink->write_padded("<NULL>", 6, width, flags);
          break;
        }
        bad = true;
        break;
      }
      case 'B': {
        const void* p;
        if (a->kind == FmtArg::kBytes) {
          // A blob prints at most its first 1024 bytes as 2048 hex digits; null data or size 0
          // prints nothing. A null pointer argument also prints nothing, not "<BADARG>".
          uint64_t n = a->bytes.size < 1024 ? a->bytes.size : 1024;
          if (a->bytes.data && n) {
            sink->write_hex(static_cast<const unsigned char*>(a->bytes.data), static_cast<size_t>(n), true);
          }
        } else if (!(pointer_value(*a, &p) && !p)) {
          bad = true;
        }
        break;
      }
      case 'H':
      case 'h': {
        const void* p;
        if (!pointer_value(*a, &p)) {
          bad = true;
          break;
        }
        // A null pointer prints nothing here, unlike "<NULL>" for "%s".
        if (!p) break;
        if (bad_address(p)) {
          sink->put("<ERROR>", 7);
          break;
        }
        // Always reads 20 bytes from the pointer.
        sink->write_hex(static_cast<const unsigned char*>(p), 20, conv == 'H');
        break;
      }
      case 'Z':
      case 'z': {
        if (!is_integer(*a)) {
          bad = true;
          break;
        }
        bool negative = is_signed_kind(*a) && a->i < 0;
        // Unsigned negation gives the magnitude: -5 gives 5, and INT64_MIN, which has no positive
        // int64, gives 2^63.
        uint64_t mag = negative ? 0 - a->u : a->u;
        sink->write_size(mag, negative, width, flags, conv == 'z');
        break;
      }
    }
    if (bad) put_literal(sink, kBadArg, sizeof kBadArg - 1);
  }
}

// ---------------------------------------------------------------------------
// Sinks.

namespace {

void fixed_write(StrFmtSink* s, const char* bytes, size_t n) {
  // No bound check here, because put has already cut count to the room left.
  memcpy(s->buffer, bytes, n);
  s->buffer += n;
}

void heap_write(StrFmtSink* s, const char* bytes, size_t n) { s->heap->append(bytes, static_cast<int64_t>(n)); }

void string_write(StrFmtSink* s, const char* bytes, size_t n) { static_cast<std::string*>(s->user)->append(bytes, n); }

constexpr uint64_t kHeapLimit = 1048576;

}  // namespace

StrFmtSink StrFmtSink::fixed(char* buf, size_t size) {
  StrFmtSink s;
  s.write = fixed_write;
  s.buffer = buf;
  // One byte is held back for the NUL written by vformat_buf: size 1024 gives limit 1023, and size
  // 0 gives 0.
  s.limit = size ? size - 1 : 0;
  return s;
}

StrFmtSink StrFmtSink::growing(CharBuffer* out) {
  StrFmtSink s;
  s.write = heap_write;
  s.heap = out;
  // The cap applies however much the CharBuffer could grow.
  s.limit = kHeapLimit;
  return s;
}

// ---------------------------------------------------------------------------
// Front ends.

int vformat_buf(char* buf, size_t size, const char* fmt, FmtArgs args) {
  if (!buf || size == 0) return 0;
  StrFmtSink s = StrFmtSink::fixed(buf, size);
  format_engine(&s, fmt, args);
  *s.buffer = 0;
  return static_cast<int>(s.position);
}

char* vformat_alloc_len(const char* fmt, size_t* length, FmtArgs args) {
  CharBuffer out;
  StrFmtSink s = StrFmtSink::growing(&out);
  format_engine(&s, fmt, args);
  if (length) *length = static_cast<size_t>(out.count);
  return out.take_cstr();
}

char* vformat_alloc(const char* fmt, FmtArgs args) { return vformat_alloc_len(fmt, nullptr, args); }

const char* vformat_tls(const char* fmt, FmtArgs args) {
  TlsBlock* b = tls_get_block();
  char* text = vformat_alloc(fmt, args);
  // Frees the text from this thread's previous call, so the pointer that call returned becomes
  // invalid now.
  free(b->words[2]);
  b->words[2] = text;
  return text;
}

int vdebug_printf(const char* fmt, FmtArgs args) {
  char small[1024];
  StrFmtSink s = StrFmtSink::fixed(small, sizeof small);
  format_engine(&s, fmt, args);
  // Same stack-first approach as the log lines: a result that reaches the limit may have been cut,
  // so it is formatted again on the heap.
  if (s.position < s.limit) {
    fwrite(small, 1, static_cast<size_t>(s.position), stderr);
    return static_cast<int>(s.position);
  }
  size_t n = 0;
  char* text = vformat_alloc_len(fmt, &n, args);
  fwrite(text, 1, n, stderr);
  free(text);
  return static_cast<int>(n);
}

void vstring_fmt(qstring& out, const char* fmt, FmtArgs args) {
  std::string& text = out;
  text.clear();
  StrFmtSink s;
  s.write = string_write;
  s.user = &text;
  s.limit = kHeapLimit;
  format_engine(&s, fmt, args);
  // The system's strings end at the first NUL ("%c" of 0, "%m" of binary).
  size_t nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
}

// Byte vectors as "%B" arguments.
FmtArg qv_fmt_arg(const Vector<unsigned char>* v) {
  if (!v) return qv_fmt_arg(FmtBytes{nullptr, 0});
  // A count of zero or below is passed as an empty blob.
  return qv_fmt_arg(FmtBytes{v->data, v->count > 0 ? static_cast<uint64_t>(v->count) : 0});
}
FmtArg qv_fmt_arg(const Vector<char>* v) {
  if (!v) return qv_fmt_arg(FmtBytes{nullptr, 0});
  return qv_fmt_arg(FmtBytes{v->data, v->count > 0 ? static_cast<uint64_t>(v->count) : 0});
}
// A CharBuffer is printed through its Vector<char>.
FmtArg qv_fmt_arg(const CharBuffer* v) { return qv_fmt_arg(static_cast<const Vector<char>*>(v)); }
