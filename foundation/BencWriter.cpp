// Writing BencEntity trees: bencode, the "path=value" text dump, and JSON.
// Values a form cannot carry are reported and never leave half an item
// behind (no dictionary key without its value, no "[ , 1 ]").
#include <charconv>
#include <cmath>
#include <cstring>

#include "foundation/bencoding.h"
#include "foundation/strfmt.h"

namespace {

void append_int(CharBuffer& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr - buf);
}

bool is_bencodable(const BencEntity& v) {
  BencType t = v.type();
  return t >= BENC_INT && t <= BENC_LAZY_LIST;
}

void append_string_item(CharBuffer& out, const char* bytes, size_t n) {
  char head[24];
  auto r = std::to_chars(head, head + sizeof head - 1, static_cast<uint64_t>(n));
  *r.ptr++ = ':';
  out.append(head, r.ptr - head);
  out.append(bytes, static_cast<int64_t>(n));
}

void bencode(CharBuffer& out, const BencEntity& v) {
  switch (v.type()) {
    case BENC_INT:
    case BENC_INT64: {
      char buf[24];
      buf[0] = 'i';
      auto r = std::to_chars(buf + 1, buf + sizeof buf - 1, v.as_int64());
      *r.ptr++ = 'e';
      out.append(buf, r.ptr - buf);
      break;
    }
    case BENC_STRING: {
      const BencArray<char>* a = v.string_array();
      append_string_item(out, a->bytes(), a->length());
      break;
    }
    case BENC_LIST:
    case BENC_LAZY_LIST: {
      auto& list = const_cast<BencEntity&>(v);
      int64_t n = list.list_size();
      out.append_char('l');
      for (int64_t i = 0; i < n; i++) {
        const BencEntity* e = list.list_at(i);
        if (!is_bencodable(*e)) {
          assert_failed(__FILE__, __LINE__);  // left out whole
          continue;
        }
        bencode(out, *e);
      }
      out.append_char('e');
      break;
    }
    case BENC_DICT:
      out.append_char('d');
      for (const auto& p : *v.dict_items()) {
        if (!is_bencodable(p.second)) {
          assert_failed(__FILE__, __LINE__);  // the pair is left out whole
          continue;
        }
        // The whole key: a key holding a NUL still reads back as itself.
        append_string_item(out, p.first.bytes(), p.first.length());
        bencode(out, p.second);
      }
      out.append_char('e');
      break;
    default: assert_failed(__FILE__, __LINE__); break;
  }
}

// ---- text dump ----

constexpr size_t kTextPrefix = 64;  // paths are cut after 63 bytes

bool is_container(const BencEntity& v) {
  return v.type() == BENC_LIST || v.type() == BENC_DICT || v.type() == BENC_LAZY_LIST;
}

void text_scalar(CharBuffer& out, const BencEntity& v) {
  switch (v.type()) {
    case BENC_INT:
    case BENC_INT64: append_int(out, v.as_int64()); break;
    case BENC_STRING: {
      const BencArray<char>* a = v.string_array();
      const char* p = a->bytes();
      for (size_t i = 0; i < a->length(); i++) {
        char c = p[i];
        if (c == '\n' || c == '\r' || c == '\\') out.append_char('\\');
        out.append_char(c);
      }
      break;
    }
    default: assert_failed(__FILE__, __LINE__); break;
  }
}

void text_dump(CharBuffer& out, const BencEntity& v, const char* prefix);

void text_member(CharBuffer& out, const BencEntity& e, const char* prefix, const char* name) {
  char path[kTextPrefix];
  if (is_container(e)) {
    format_buf(path, sizeof path, "%s%s.", prefix, name);
    text_dump(out, e, path);
  } else {
    format_buf(path, sizeof path, "%s%s=", prefix, name);
    out.append_str(path);
    text_scalar(out, e);
    out.append("\r\n", 2);
  }
}

void text_dump(CharBuffer& out, const BencEntity& v, const char* prefix) {
  if (v.type() == BENC_DICT) {
    for (const auto& p : *v.dict_items()) {
      qstring name(p.first.bytes(), p.first.length());  // up to the first NUL
      text_member(out, p.second, prefix, name.c_str());
    }
    return;
  }
  auto& list = const_cast<BencEntity&>(v);
  int64_t n = list.list_size();
  for (int64_t i = 0; i < n; i++) {
    char index[24];
    format_buf(index, sizeof index, "%u", static_cast<unsigned>(i));
    text_member(out, *list.list_at(i), prefix, index);
  }
}

// ---- JSON ----

// The length of the well-formed UTF-8 sequence starting at p[i] (at least
// two bytes, p[i] >= 0x80), or 0 when it is not one; *taken is then the
// length of the ill-formed part that one replacement character stands for
// (its longest start that could have begun a sequence, at least one byte).
size_t utf8_sequence(const unsigned char* p, size_t i, size_t n, size_t* taken) {
  const unsigned char c = p[i];
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) low = 0xA0;   // no overlong forms
    if (c == 0xED) high = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  }
  *taken = 1;
  if (length == 0) return 0;
  for (size_t k = 1; k < length; k++) {
    if (i + k >= n) return 0;
    const unsigned char b = p[i + k];
    if (k == 1 ? (b < low || b > high) : (b & 0xC0) != 0x80) return 0;
    *taken = k + 1;
  }
  return length;
}

// A JSON string is UTF-8: bytes that are not (names from a file system that
// does not enforce it) become U+FFFD, so every reader takes the document.
void json_string(CharBuffer& out, const char* p, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  out.append_char('"');
  size_t run = 0;  // start of the bytes copied unchanged
  for (size_t i = 0; i < n; i++) {
    unsigned char c = u[i];
    if (c >= 0x80) {
      size_t taken = 1;
      size_t length = utf8_sequence(u, i, n, &taken);
      if (length) {
        i += length - 1;
        continue;
      }
      out.append(p + run, static_cast<int64_t>(i - run));
      out.append("\xef\xbf\xbd", 3);
      i += taken - 1;
      run = i + 1;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(p + run, static_cast<int64_t>(i - run));
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\"", 2); break;
      case '\\': out.append("\\\\", 2); break;
      case 8: out.append("\\b", 2); break;
      case 9: out.append("\\t", 2); break;
      case 10: out.append("\\n", 2); break;
      case 12: out.append("\\f", 2); break;
      case 13: out.append("\\r", 2); break;
      default: {
        char u6[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(u6, 6);
      }
    }
  }
  out.append(p + run, static_cast<int64_t>(n - run));
  out.append_char('"');
}

// The shortest text that reads back as the same double; always with a
// fraction or an exponent so that it reads back as a double, not an integer.
void json_double(CharBuffer& out, double x) {
  if (!std::isfinite(x)) {
    out.append("null", 4);
    return;
  }
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf - 2, x);
  char* end = r.ptr;
  if (!memchr(buf, '.', end - buf) && !memchr(buf, 'e', end - buf)) {
    *end++ = '.';
    *end++ = '0';
  }
  out.append(buf, end - buf);
}

void json(CharBuffer& out, const BencEntity& v) {
  switch (v.type()) {
    case BENC_NONE:
    case BENC_NULL: out.append("null", 4); break;
    case BENC_BOOL:
      if (v.as_bool())
        out.append("true", 4);
      else
        out.append("false", 5);
      break;
    case BENC_INT:
    case BENC_INT64: append_int(out, v.as_int64()); break;
    case BENC_DOUBLE: json_double(out, v.as_double()); break;
    case BENC_STRING: {
      const BencArray<char>* a = v.string_array();
      json_string(out, a->bytes(), a->length());
      break;
    }
    case BENC_LIST:
    case BENC_LAZY_LIST: {
      auto& list = const_cast<BencEntity&>(v);
      int64_t n = list.list_size();
      out.append("[ ", 2);
      for (int64_t i = 0; i < n; i++) {
        if (i) out.append(", ", 2);
        json(out, *list.list_at(i));
      }
      out.append(" ]", 2);
      break;
    }
    case BENC_DICT: {
      out.append("{ ", 2);
      bool first = true;
      for (const auto& p : *v.dict_items()) {
        if (!first) out.append(", ", 2);
        first = false;
        json_string(out, p.first.bytes(), p.first.length());
        out.append(": ", 2);
        json(out, p.second);
      }
      out.append(" }", 2);
      break;
    }
    default:
      // Integer text and unknown kinds: reported; null keeps the JSON valid.
      assert_failed(__FILE__, __LINE__);
      out.append("null", 4);
      break;
  }
}

}  // namespace

void BencEntity::serialize_to(CharBuffer& out) const {
  if (!is_bencodable(*this)) {
    assert_failed(__FILE__, __LINE__);
    return;
  }
  bencode(out, *this);
}

char* BencEntity::serialize(size_t* length) const {
  CharBuffer out;
  out.reserve(4096);
  serialize_to(out);
  int64_t n = out.size();
  if (n > 0) out.set_capacity(static_cast<uint64_t>(n));
  if (length) *length = static_cast<size_t>(n);
  return out.detach();
}

char* BencEntity::to_text() const {
  CharBuffer out;
  out.reserve(4096);
  if (is_container(*this)) {
    text_dump(out, *this, "");
  } else {
    text_scalar(out, *this);
    out.append("\r\n", 2);
  }
  return out.take_cstr();
}

void BencEntity::to_json_into(CharBuffer& out) const { json(out, *this); }

char* BencEntity::to_json(size_t* length) const {
  CharBuffer out;
  out.reserve(4096);
  json(out, *this);
  if (length) *length = static_cast<size_t>(out.size()) + 1;
  return out.take_cstr();
}

qstring BencEntity::to_json_string() const {
  CharBuffer out;
  out.reserve(4096);
  json(out, *this);
  return qstring(out.begin(), static_cast<size_t>(out.size()));
}
