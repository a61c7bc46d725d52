// Reading bencode into BencEntity trees: the tokenizer, the element locator
// and the non-recursive reader with its depth cap, duplicate-key rule and
// the two string regimes.
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "foundation/BencArena.h"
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
    case 'l': return BENC_TOKEN_LIST;
    case 'd': return BENC_TOKEN_DICT;
    case 'e': return BENC_TOKEN_END;
    default: return BENC_TOKEN_INVALID;
  }
}

bool BencParserElement::last_is_key() const {
  return have_last_ && last_length_ == key_length_ && (key_length_ == 0 || memcmp(last_, key_, key_length_) == 0);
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
    default: break;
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
// `kArena`: the reader's document arena makes the strings (copies, or views
// of an in-place buffer); otherwise the regime makes them on the heap.
template <typename R>
struct DirectStrings {
  R& r;
  static constexpr bool kArena = true;
  static constexpr bool kView = R::kViews;
  BencArray<char> key(const char* b, size_t n) { return r.R::make_key(b, n); }
  BencArray<char>* str(const char* b, size_t n) { return r.R::make_string(b, n); }
  bool keep_text() { return false; }
};
struct AnyStrings {
  BencEntity::AllocRegime& r;
  static constexpr bool kArena = false;
  static constexpr bool kView = false;
  BencArray<char> key(const char* b, size_t n) { return r.make_key(b, n); }
  BencArray<char>* str(const char* b, size_t n) { return r.make_string(b, n); }
  bool keep_text() { return r.keep_integer_text(); }
};

}  // namespace

// Values made in a document arena (see BencArena.h): a string's or key's
// bytes follow its array in the same room (or are a view of the in-place
// buffer).
struct BencBuild {
  static void init_list(BencEntity& v, BencArena* a) {
    BencList* l = new (a->AllocOwned(sizeof(BencList))) BencList();
    l->in_arena_ = true;
    v.become(BENC_LIST, reinterpret_cast<uint64_t>(l));
    v.arena_ = 1;
  }
  static void init_dict(BencEntity& v, BencArena* a) {
    BencDict* d = new (a->AllocOwned(sizeof(BencDict))) BencDict();
    v.become(BENC_DICT, reinterpret_cast<uint64_t>(d));
    v.arena_ = 1;
  }
  // An array over n bytes placed at `room` (a copy, NUL-terminated) or over
  // the buffer itself (a view).
  static void fill(BencArray<char>& s, char* room, const char* b, size_t n, bool view) {
    if (view) {
      s.data = const_cast<char*>(b);
      s.capacity = n;
      s.borrowed = true;
    } else {
      if (n) memcpy(room, b, n);
      room[n] = 0;
      s.data = room;
      s.capacity = n + 1;
      s.arena_bytes = true;
    }
    s.count = static_cast<int64_t>(n);
  }
  static void set_string(BencEntity& v, BencArena* a, const char* b, size_t n, bool view) {
    char* block = static_cast<char*>(a->Alloc(sizeof(BencArray<char>) + (view ? 0 : n + 1)));
    BencArray<char>* s = new (block) BencArray<char>();
    fill(*s, block + sizeof(BencArray<char>), b, n, view);
    v.become(BENC_STRING, reinterpret_cast<uint64_t>(s));
    v.arena_ = 1;
  }
  // The value of a new key; when the key is present, null and *existing.
  static BencEntity* dict_slot(BencDict& d, BencArena* a, const char* k, size_t n, bool view, BencEntity** existing) {
    BencArray<char> probe = BencArray<char>::view(k, n);
    // Keys usually arrive in order: one past the last one cannot be present.
    bool after_last =
        d.root() &&
        BencKeyLess()(static_cast<BencDict::Node*>(MapPrivate::NodeBase::rightmost(d.root()))->pair.first, probe);
    MapPrivate::NodeBase* found = after_last ? d.hdr() : d.find_node(probe);
    if (found != d.hdr()) {
      *existing = &static_cast<BencDict::Node*>(found)->pair.second;
      return nullptr;
    }
    char* block = static_cast<char*>(a->Alloc(sizeof(BencDict::Node) + (view ? 0 : n + 1)));
    BencArray<char> key;
    fill(key, block + sizeof(BencDict::Node), k, n, view);
    BencDict::Node* node = new (block) BencDict::Node(std::move(key), BencEntity());
    node->in_arena = true;
    d.link(node);
    return &node->pair.second;
  }
};

namespace {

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
bool read_tokens(BencEntity& target, Tok tok, Str strings, BencDuplicates* dups, size_t input_bytes) {
  target.free();
  const char* t = nullptr;
  size_t n = 0;
  int code = tok.next(&t, &n);
  if (code != BENC_TOKEN_LIST && code != BENC_TOKEN_DICT) return false;  // only containers on top
  BencArena* arena = Str::kArena ? BencArena::Open(input_bytes) : nullptr;
  auto make_container = [&](BencEntity& v, bool dict) {
    if (arena)
      dict ? BencBuild::init_dict(v, arena) : BencBuild::init_list(v, arena);
    else
      dict ? v.init_dict() : v.init_list();
  };
  make_container(target, code == BENC_TOKEN_DICT);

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
      const char* key_bytes = t;
      size_t key_length = n;
      code = tok.next(&t, &n);
      if (code < BENC_TOKEN_INT || code > BENC_TOKEN_DICT) goto fail;
      BencEntity* existing = nullptr;
      if (arena) {
        slot = BencBuild::dict_slot(*f.container->dict_items(), arena, key_bytes, key_length, Str::kView, &existing);
      } else {
        auto r = f.container->dict_items()->insert(strings.key(key_bytes, key_length), BencEntity());
        slot = r.second ? &r.first->second : nullptr;
        existing = &r.first->second;
      }
      if (!slot) {
        if (!dups) goto fail;  // a key may occur once
        repeated.note(depth, BencArray<char>::view(key_bytes, key_length));
        existing->free();  // the last occurrence wins
        slot = existing;
      }
    } else {
      if (code < BENC_TOKEN_INT || code > BENC_TOKEN_DICT) goto fail;
      slot = &f.container->list_items()->emplace_back();
    }
    switch (code) {
      case BENC_TOKEN_INT:
        if (strings.keep_text())
          slot->adopt_string(new BencArray<char>(t, n), BENC_INT_TEXT);
        else
          slot->set_int64(read_decimal(t, n));
        break;
      case BENC_TOKEN_STRING:
        if (arena)
          BencBuild::set_string(*slot, arena, t, n, Str::kView);
        else
          slot->adopt_string(strings.str(t, n));
        break;
      default:  // a list or dictionary: read into it next
        if (depth == kBencMaxDepth) goto fail;
        make_container(*slot, code == BENC_TOKEN_DICT);
        stack[depth++] = {slot, code == BENC_TOKEN_DICT};
        break;
    }
  }
  if (arena) arena->Close();
  return true;

fail:
  target.free();
  if (arena) arena->Close();
  return false;
}

// Reads the bytes [begin, end) into `target` with strings of its own: the end
// of what was read, or null. `dups` as read_tokens.
const char* parse_owned(BencEntity& target, const char* begin, const char* end, BencDuplicates* dups) {
  if (!begin || end < begin) {
    assert_failed(__FILE__, __LINE__);
    target.free();
    return nullptr;
  }
  BencParser p(begin, end);
  BencEntity::AllocateMemRegime regime;
  if (!read_tokens(target, DirectTokens<BencParser>{p}, DirectStrings<BencEntity::AllocateMemRegime>{regime}, dups,
                   static_cast<size_t>(end - begin)))
    return nullptr;
  return p.position();
}

}  // namespace

bool BencEntity::parse_tokens(IBencParser& parser, AllocRegime& regime, BencDuplicates* dups) {
  return read_tokens(*this, AnyTokens{parser}, AnyStrings{regime}, dups, 0);
}

const char* BencEntity::parse(const char* begin, const char* end) { return parse_owned(*this, begin, end, nullptr); }

const char* BencEntity::parse_inplace(BencInplaceBuffer& buffer, size_t offset) {
  if (offset > buffer.size()) {
    assert_failed(__FILE__, __LINE__);
    free();
    return nullptr;
  }
  BencParser p(buffer.data() + offset, buffer.data() + buffer.size());
  InplaceMemRegime regime;
  if (!read_tokens(*this, DirectTokens<BencParser>{p}, DirectStrings<InplaceMemRegime>{regime}, nullptr,
                   buffer.size() - offset))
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

const char* BencEntity::parse_element(const char* begin, const char* end, const char* key, const char** range_begin,
                                      const char** range_end) {
  if (range_begin) *range_begin = nullptr;
  if (range_end) *range_end = nullptr;
  if (!begin || end < begin || !key) {
    assert_failed(__FILE__, __LINE__);
    free();
    return nullptr;
  }
  BencParserElement p(begin, end, key, strlen(key));
  AllocateMemRegime regime;
  if (!read_tokens(*this, DirectTokens<BencParserElement>{p}, DirectStrings<AllocateMemRegime>{regime}, nullptr,
                   static_cast<size_t>(end - begin)))
    return nullptr;
  if (p.element_begin() && p.element_end()) {
    if (range_begin) *range_begin = p.element_begin();
    if (range_end) *range_end = p.element_end();
  }
  return p.position();
}
