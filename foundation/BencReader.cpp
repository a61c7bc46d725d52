// Reading bencode into BencEntity trees: the tokenizer, the element locator
// and the non-recursive reader with its depth cap, duplicate-key rule and
// the two string regimes.
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "foundation/BencParser.h"
#include "foundation/GuardedFile.h"

// ---------------------------------------------------------------------------
// Tokenizer

int BencParser::next_token(const char** text, size_t* length) {
  if (pos_ > end_) {
    assert_failed(__FILE__, __LINE__);
    return BENC_TOKEN_INVALID;
  }
  if (pos_ == end_) return BENC_TOKEN_EOF;
  char c = *pos_++;
  if (c >= '0' && c <= '9') {
    // The length may never exceed the bytes left: checked as each digit
    // arrives, so a long run of digits fails before it can overflow.
    size_t n = static_cast<size_t>(c - '0');
    for (;;) {
      if (pos_ == end_) return BENC_TOKEN_INVALID;
      c = *pos_++;
      if (c == ':') break;
      if (c < '0' || c > '9') return BENC_TOKEN_INVALID;
      n = n * 10 + static_cast<size_t>(c - '0');
      if (n > static_cast<size_t>(end_ - pos_)) {
        assert_failed(__FILE__, __LINE__);
        return BENC_TOKEN_INVALID;
      }
    }
    if (n > static_cast<size_t>(end_ - pos_)) {
      assert_failed(__FILE__, __LINE__);
      return BENC_TOKEN_INVALID;
    }
    *text = pos_;
    *length = n;
    pos_ += n;
    return BENC_TOKEN_STRING;
  }
  switch (c) {
    case 'i': {
      const char* e = static_cast<const char*>(memchr(pos_, 'e', static_cast<size_t>(end_ - pos_)));
      *text = pos_;
      *length = static_cast<size_t>((e ? e : end_) - pos_);
      pos_ = e ? e + 1 : end_;
      return BENC_TOKEN_INT;
    }
    case 'l':
      return BENC_TOKEN_LIST;
    case 'd':
      return BENC_TOKEN_DICT;
    case 'e':
      return BENC_TOKEN_END;
    default:
      return BENC_TOKEN_INVALID;
  }
}

bool BencParserElement::last_is_key() const {
  return have_last_ && last_length_ == key_length_ &&
         (key_length_ == 0 || memcmp(last_, key_, key_length_) == 0);
}

int BencParserElement::next_token(const char** text, size_t* length) {
  const char* start = pos_;
  int code = BencParser::next_token(text, length);
  if (end_found_) return code;
  switch (code) {
    case BENC_TOKEN_LIST:
    case BENC_TOKEN_DICT:
      if (!begin_ && last_is_key()) {
        begin_ = start;
        element_depth_ = depth_;
      }
      depth_++;
      break;
    case BENC_TOKEN_END:
      depth_--;
      if (begin_ && depth_ == element_depth_) end_found_ = pos_;
      break;
    case BENC_TOKEN_INT:
      if (!begin_ && last_is_key()) {
        begin_ = start;
        end_found_ = pos_;
      }
      break;
    case BENC_TOKEN_STRING:
      if (!begin_ && last_is_key()) {
        begin_ = start;
        end_found_ = pos_;
      }
      last_ = *text;
      last_length_ = *length;
      have_last_ = true;
      break;
    default:
      break;
  }
  return code;
}

// ---------------------------------------------------------------------------
// Reader

namespace {

// Signed decimal as strtoll reads base 10: leading white space and a sign,
// digits up to the first other byte, none gives 0, out of range saturates.
int64_t read_decimal(const char* p, size_t n) {
  const char* e = p + n;
  while (p < e && (*p == ' ' || (*p >= '\t' && *p <= '\r'))) p++;
  bool neg = false;
  if (p < e && (*p == '+' || *p == '-')) neg = *p++ == '-';
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  bool over = false;
  for (; p < e && *p >= '0' && *p <= '9'; p++) {
    uint64_t d = static_cast<uint64_t>(*p - '0');
    if (v > (limit - d) / 10)
      over = true;
    else
      v = v * 10 + d;
  }
  if (over) v = limit;
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

// Token sources: a concrete tokenizer called without virtual dispatch, or
// any IBencParser.
template <typename P>
struct DirectTokens {
  P& p;
  int next(const char** t, size_t* n) { return p.P::next_token(t, n); }
};
struct AnyTokens {
  IBencParser& p;
  int next(const char** t, size_t* n) { return p.next_token(t, n); }
};

// String makers: a concrete regime called without virtual dispatch, or any.
template <typename R>
struct DirectStrings {
  R& r;
  BencArray<char> key(const char* b, size_t n) { return r.R::make_key(b, n); }
  BencArray<char>* str(const char* b, size_t n) { return r.R::make_string(b, n); }
  bool keep_text() { return false; }
};
struct AnyStrings {
  BencEntity::AllocRegime& r;
  BencArray<char> key(const char* b, size_t n) { return r.make_key(b, n); }
  BencArray<char>* str(const char* b, size_t n) { return r.make_string(b, n); }
  bool keep_text() { return r.keep_integer_text(); }
};

struct Frame {
  BencEntity* container;
  bool dict;
};

// Keys seen more than once in the dictionaries being read (keep-last mode).
class RepeatedKeys {
 public:
  explicit RepeatedKeys(BencDuplicates* dups) : dups_(dups) {}
  void note(int depth, const BencArray<char>& key) {
    std::string k(key.bytes() ? key.bytes() : "", key.length());
    bool seen = false;
    for (const auto& e : open_)
      if (e.first == depth && e.second == k) seen = true;
    if (!seen) {
      dups_->keys++;
      open_.emplace_back(depth, std::move(k));
    }
    dups_->count++;
  }
  void close(int depth) {
    while (!open_.empty() && open_.back().first >= depth) open_.pop_back();
  }

 private:
  BencDuplicates* dups_;
  std::vector<std::pair<int, std::string>> open_;
};

template <typename Tok, typename Str>
bool read_tokens(BencEntity& target, Tok tok, Str strings, BencDuplicates* dups) {
  target.free();
  const char* t = nullptr;
  size_t n = 0;
  int code = tok.next(&t, &n);
  if (code == BENC_TOKEN_LIST)
    target.init_list();
  else if (code == BENC_TOKEN_DICT)
    target.init_dict();
  else
    return false;  // the top level is always a list or a dictionary

  // The containers being read; a fixed array, since nesting is capped.
  Frame stack[kBencMaxDepth];
  int depth = 0;
  stack[depth++] = {&target, code == BENC_TOKEN_DICT};
  RepeatedKeys repeated(dups);

  while (depth > 0) {
    Frame& f = stack[depth - 1];
    code = tok.next(&t, &n);
    if (code == BENC_TOKEN_END) {
      if (dups && f.dict) repeated.close(depth);
      depth--;
      continue;
    }
    BencEntity* slot;
    if (f.dict) {
      if (code != BENC_TOKEN_STRING) goto fail;
      BencArray<char> key = strings.key(t, n);
      code = tok.next(&t, &n);
      if (code < BENC_TOKEN_INT || code > BENC_TOKEN_DICT) goto fail;
      auto r = f.container->dict_items()->insert(std::move(key), BencEntity());
      if (!r.second) {
        if (!dups) goto fail;  // a key may occur once
        repeated.note(depth, key);
        r.first->second.free();  // the last occurrence wins
      }
      slot = &r.first->second;
    } else {
      if (code < BENC_TOKEN_INT || code > BENC_TOKEN_DICT) goto fail;
      BencList* l = f.container->list_items();
      if (l->capacity() == 0) l->reserve(8);  // most lists are short: one allocation
      l->emplace_back();
      slot = &l->back();
    }
    switch (code) {
      case BENC_TOKEN_INT:
        if (strings.keep_text())
          slot->adopt_string(new BencArray<char>(t, n), BENC_INT_TEXT);
        else
          slot->set_int64(read_decimal(t, n));
        break;
      case BENC_TOKEN_STRING:
        slot->adopt_string(strings.str(t, n));
        break;
      default:  // a list or dictionary: read into it next
        if (depth == kBencMaxDepth) goto fail;
        if (code == BENC_TOKEN_LIST)
          slot->init_list();
        else
          slot->init_dict();
        stack[depth++] = {slot, code == BENC_TOKEN_DICT};
        break;
    }
  }
  return true;

fail:
  target.free();
  return false;
}

// Reads the bytes [begin, end) into `target` with strings of its own: the end
// of what was read, or null. `dups` as read_tokens.
const char* parse_owned(BencEntity& target, const char* begin, const char* end,
                        BencDuplicates* dups) {
  if (!begin || end < begin) {
    assert_failed(__FILE__, __LINE__);
    target.free();
    return nullptr;
  }
  BencParser p(begin, end);
  BencEntity::AllocateMemRegime regime;
  if (!read_tokens(target, DirectTokens<BencParser>{p},
                   DirectStrings<BencEntity::AllocateMemRegime>{regime}, dups))
    return nullptr;
  return p.position();
}

}  // namespace

bool BencEntity::parse_tokens(IBencParser& parser, AllocRegime& regime, BencDuplicates* dups) {
  return read_tokens(*this, AnyTokens{parser}, AnyStrings{regime}, dups);
}

const char* BencEntity::parse(const char* begin, const char* end) {
  return parse_owned(*this, begin, end, nullptr);
}

const char* BencEntity::parse_inplace(BencInplaceBuffer& buffer, size_t offset) {
  if (offset > buffer.size()) {
    assert_failed(__FILE__, __LINE__);
    free();
    return nullptr;
  }
  BencParser p(buffer.data() + offset, buffer.data() + buffer.size());
  InplaceMemRegime regime;
  if (!read_tokens(*this, DirectTokens<BencParser>{p}, DirectStrings<InplaceMemRegime>{regime},
                   nullptr))
    return nullptr;
  return p.position();
}

const char* BencEntity::parse_keep_last(const char* begin, const char* end, BencDuplicates* dups) {
  BencDuplicates local;
  return parse_owned(*this, begin, end, dups ? dups : &local);
}

bool BencEntity::parse_vector(const Vector<uint8_t>& bytes) {
  if (bytes.size() <= 0) {
    assert_failed(__FILE__, __LINE__);
    free();
    return false;
  }
  const char* b = reinterpret_cast<const char*>(bytes.begin());
  return parse(b, b + bytes.size()) != nullptr;
}

bool BencEntity::parse_file_callback(const void* data, size_t length, void* value) {
  auto* v = static_cast<BencEntity*>(value);
  const char* b = static_cast<const char*>(data);
  if (!b) {
    v->free();
    return false;
  }
  if (v->parse(b, b + length) == b + length) return true;
  v->free();
  return false;
}

int BencEntity::load_file(BencEntity* value, const char* path) {
  value->free();  // nothing stale survives a load that finds no file
  return load_file_guarded(path, parse_file_callback, value);
}

bool BencEntity::parse_file_callback_keep_last(const void* data, size_t length, void* load) {
  auto* l = static_cast<BencKeepLastLoad*>(load);
  const char* b = static_cast<const char*>(data);
  l->dups = BencDuplicates();
  if (b && l->value.parse_keep_last(b, b + length, &l->dups) == b + length) return true;
  l->value.free();
  return false;
}

const char* BencEntity::parse_element(const char* begin, const char* end, const char* key,
                                      const char** range_begin, const char** range_end) {
  if (range_begin) *range_begin = nullptr;
  if (range_end) *range_end = nullptr;
  if (!begin || end < begin || !key) {
    assert_failed(__FILE__, __LINE__);
    free();
    return nullptr;
  }
  BencParserElement p(begin, end, key, strlen(key));
  AllocateMemRegime regime;
  if (!read_tokens(*this, DirectTokens<BencParserElement>{p},
                   DirectStrings<AllocateMemRegime>{regime}, nullptr))
    return nullptr;
  if (p.element_begin() && p.element_end()) {
    if (range_begin) *range_begin = p.element_begin();
    if (range_end) *range_end = p.element_end();
  }
  return p.position();
}
