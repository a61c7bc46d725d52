// BencEntity: the one tagged value of the system (integers, byte strings,
// lists, dictionaries with byte-wise ordered keys, and the JSON-only kinds).
// State files, peer messages and API replies are trees of these values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/templates.h"

enum BencType : uint32_t {
  BENC_NONE = 0,       // a new or freed value; JSON null as read
  BENC_INT = 1,        // 32-bit integer, stored sign-extended
  BENC_INT64 = 2,      // 64-bit integer
  BENC_STRING = 3,     // byte string (BencArray)
  BENC_LIST = 4,       // list of values
  BENC_DICT = 5,       // dictionary (BencDict)
  BENC_LAZY_LIST = 6,  // list whose elements a producer makes on demand
  BENC_INT_TEXT = 8,   // integer kept as the digits that were read
  BENC_NULL = 253,     // JSON null
  BENC_BOOL = 254,     // JSON boolean
  BENC_DOUBLE = 255,   // JSON floating-point number
};

template <typename C>
class BencArray;

// A byte string. An owned array keeps a NUL after its last byte; a borrowed
// one views bytes of a buffer parsed in place and owns nothing; the bytes of a
// string or key read into a document arena (see BencArena.h) belong to the
// arena and are copied, never shared, when the array is copied.
template <>
class BencArray<char> : public Vector<char> {
 public:
  bool borrowed = false;
  bool arena_bytes = false;  // the bytes belong to a document arena

  BencArray() = default;
  // An owned copy of n bytes, NUL-terminated.
  BencArray(const void* bytes, size_t n) { assign_bytes(bytes, n); }
  // A borrowed view of n bytes (nothing is copied, nothing will be freed).
  static BencArray view(const void* bytes, size_t n);
  // Owned arrays are copied with their NUL; a borrowed one stays a view.
  BencArray(const BencArray& o);
  BencArray(BencArray&& o) noexcept;
  BencArray& operator=(const BencArray&) = delete;
  BencArray& operator=(BencArray&&) = delete;
  ~BencArray() {
    if (borrowed || arena_bytes) forget();
  }

  // Replaces the content by an owned copy of n bytes.
  void assign_bytes(const void* bytes, size_t n);
  const char* bytes() const { return static_cast<const char*>(data); }
  size_t length() const { return count > 0 ? static_cast<size_t>(count) : 0; }

 private:
  friend struct BencBuild;
  void forget() {
    data = nullptr;
    capacity = 0;
    count = 0;
    borrowed = false;
    arena_bytes = false;
  }
};

// Dictionary key order: byte-wise (unsigned), a key before every longer key
// that begins with it. So "B" < "a" < "ab" < "b".
struct BencKeyLess {
  bool operator()(const BencArray<char>& a, const BencArray<char>& b) const;
};

class BencEntity;
class BencDict;
class BencList;
// Fills `element` with the element `index` of a lazy list.
using BencLazyProducer = void (*)(void* context, int64_t index, BencEntity* element);
struct BencLazyList;
class IBencParser;

// Read-back of a parse that tolerates repeated dictionary keys.
struct BencDuplicates {
  int keys = 0;   // distinct keys that occurred two or more times
  int count = 0;  // surplus occurrences in all
};

// What BencEntity::parse_file_callback_keep_last fills.
struct BencKeepLastLoad;

class BencInplaceBuffer;

class BencEntity {
 public:
  class AllocRegime;
  class AllocateMemRegime;
  class InplaceMemRegime;

  BencEntity() = default;
  // Deep copy (containers need it); prefer moves.
  BencEntity(const BencEntity& o) { copy_from(o); }
  // A string moved out of a read document becomes a heap copy (it holds no
  // reference on the document's arena); anything else moves as it is.
  BencEntity(BencEntity&& o) noexcept : payload_(o.payload_), type_(o.type_), arena_(o.arena_) {
    o.payload_ = 0;
    o.type_ = BENC_NONE;
    o.arena_ = 0;
    if (arena_ && type_ == BENC_STRING) own_string();
  }
  BencEntity& operator=(const BencEntity& o) {
    if (this != &o) copy_from(o);
    return *this;
  }
  BencEntity& operator=(BencEntity&& o) noexcept {
    if (this != &o) {
      if (type_ != BENC_NONE) free();
      payload_ = o.payload_;
      type_ = o.type_;
      arena_ = o.arena_;
      o.payload_ = 0;
      o.type_ = BENC_NONE;
      o.arena_ = 0;
      if (arena_ && type_ == BENC_STRING) own_string();
    }
    return *this;
  }
  ~BencEntity() {
    if (type_ != BENC_NONE) free();
  }

  BencType type() const { return type_; }
  bool is_dict() const { return type_ == BENC_DICT; }
  bool is_list() const { return type_ == BENC_LIST; }
  bool is_string() const { return type_ == BENC_STRING; }
  bool is_int() const { return type_ == BENC_INT || type_ == BENC_INT64; }

  // ---- whole value ----
  void init_list();
  void init_dict();
  void init_string();
  // A UTF-8 byte string of the first n bytes of the text (n = -1: all of it).
  void init_text(const char* text, int64_t n = -1);
  // A byte string of n raw bytes (n = -1: up to the first NUL).
  void init_bytes(const void* bytes, int64_t n = -1);
  // Takes over a heap array as a byte string (t = BENC_STRING) or as an
  // integer kept in text form (t = BENC_INT_TEXT).
  void adopt_string(BencArray<char>* array, BencType t = BENC_STRING);
  // A lazy list of `count` elements made by `producer` when read.
  void init_lazy_list(BencLazyProducer producer, void* context, int64_t count);
  void set_int(int32_t v);
  void set_int64(int64_t v);
  void set_json_bool(bool b);
  void set_double(double x);
  void set_null();
  // Requires a byte string: its content becomes n bytes (n = -1: up to NUL).
  void set_string(const void* bytes, int64_t n = -1);
  // Requires a byte string: its content becomes a UTF-8 copy of the text.
  void set_string_utf8(const char* text);
  // Releases the payload; the value becomes none.
  void free();
  // Takes over the source's payload; the source becomes none.
  void move_from(BencEntity& source);
  // Deep copy; a borrowed string gives an owned copy, a lazy list an
  // ordinary list of its elements.
  void copy_from(const BencEntity& source);
  // A dictionary {path: {name: value, ...}} of a request line "path?a=1&b=2".
  // The text is cut and URL-decoded in place. With `multi`, repeated names
  // collect their values in a list; without, the last value wins.
  static BencEntity from_query_string(char* text, bool multi);

  // ---- reading a value ----
  // Low 32 bits of an integer, else the default.
  int32_t as_int(int32_t def = 0) const;
  int64_t as_int64(int64_t def = 0) const;
  double as_double(double def = 0) const;
  // A JSON boolean's value, else the default.
  bool as_bool(bool def = false) const;
  // A byte string's bytes (NUL-terminated) and length; null for other types.
  const char* get_bytes(size_t* length = nullptr) const;
  // A byte string as text (ends at the first NUL); empty for other types.
  qstring get_string_decoded(int code_page = 0, size_t* length = nullptr) const;
  // The byte string's array, or null.
  const BencArray<char>* string_array() const;

  // ---- lists (types 4, and 6 where read-only) ----
  int64_t list_size() const;
  // The element at i, or null (reported) when i is out of range.
  BencEntity* list_at(int64_t i);
  const BencEntity* list_at(int64_t i) const;
  BencEntity* list_get_dict(int64_t i);
  const char* list_get_bytes(int64_t i, size_t* length = nullptr);
  qstring list_get_string(int64_t i, int code_page = 0, size_t* length = nullptr);
  Vector<uint8_t> list_get_vector(int64_t i);
  // Moves the value to the end (the source becomes none).
  BencEntity* list_append(BencEntity& value);
  BencEntity* list_append(BencEntity&& value) { return list_append(value); }
  BencEntity* list_append_string(const void* bytes, int64_t n);
  BencEntity* list_append_string(const char* text);
  BencEntity* list_append_bytes(const Vector<uint8_t>& bytes);
  BencEntity* list_append_dict();
  // The elements of an ordinary list, or null.
  BencList* list_items();
  const BencList* list_items() const;

  // ---- dictionaries (keys are C strings) ----
  BencEntity* find(const char* key);
  const BencEntity* find(const char* key) const;
  BencEntity* get_dict(const char* key);
  BencEntity* get_list(const char* key);
  BencEntity* get_any_list(const char* key);
  const char* get_bytes(const char* key, size_t* length = nullptr);
  qstring get_string(const char* key, int code_page = 0, size_t* length = nullptr);
  Vector<uint8_t> get_vector(const char* key);
  // A byte string of exactly `size` bytes (hashes, keys), else null.
  const uint8_t* get_bytes_of_size(const char* key, size_t size);
  int32_t get_int(const char* key, int32_t def = 0) const;
  int64_t get_int64(const char* key, int64_t def = 0) const;
  bool get_bool(const char* key, bool def = false) const;
  bool get_json_bool(const char* key, bool def = false) const;
  // Stores the value (moved) when the key is absent; a present key keeps
  // its value and the new one is discarded. Returns the stored value.
  BencEntity* insert(const char* key, BencEntity& value);
  BencEntity* insert(const char* key, BencEntity&& value) { return insert(key, value); }
  BencEntity* insert_key(const void* key, size_t key_length, BencEntity& value);
  void erase(const char* key);
  // Each builds the value and inserts it: on a present key nothing changes
  // and the old value is returned. Callers that replace erase first.
  BencEntity* set_string(const char* key, const void* bytes, int64_t n = -1);
  BencEntity* set_string(const qstring& key, const qstring& value, int64_t n = -1);
  BencEntity* set_bytes(const char* key, const Vector<uint8_t>& bytes);
  BencEntity* set_string_utf8(const char* key, const char* text);
  BencEntity* set_int(const char* key, int32_t v);
  BencEntity* set_int64(const char* key, int64_t v);
  BencEntity* set_bool(const char* key, bool b);
  BencEntity* set_dict(const char* key);
  BencEntity* set_list(const char* key);
  // A slot for a new string under the key; see the .cpp for `multi`.
  BencEntity* add_multi(const char* key, bool multi);
  // The dictionary's map, or null.
  BencDict* dict_items();
  const BencDict* dict_items() const;

  // ---- bencode, text and JSON forms (BencWriter.cpp, BencReader.cpp) ----
  // Appends the bencoding. Values bencode cannot carry (none, null,
  // booleans, doubles, integer text) are reported and left out whole:
  // a dictionary pair or list element holding one is skipped.
  void serialize_to(CharBuffer& out) const;
  // The bencoding in a new heap buffer (free()), no NUL added.
  char* serialize(size_t* length) const;
  // Lines "path=value\r\n" as a heap text (free()).
  char* to_text() const;
  // JSON as a heap text (free()); the length counts the NUL.
  char* to_json(size_t* length = nullptr) const;
  qstring to_json_string() const;
  void to_json_into(CharBuffer& out) const;

  // Parses one list or dictionary from [begin, end) with owned copies; the
  // position after it, or null (the value is then none). Duplicate keys,
  // more than 128 nested containers and lengths past the end fail.
  const char* parse(const char* begin, const char* end);
  // The same with strings borrowed from the buffer (see BencInplaceBuffer),
  // starting at `offset`.
  const char* parse_inplace(BencInplaceBuffer& buffer, size_t offset = 0);
  // Like parse, but a repeated dictionary key replaces the earlier value
  // (the last one wins) and is counted: for repairing damaged state files.
  const char* parse_keep_last(const char* begin, const char* end, BencDuplicates* dups);
  // True when the vector starts with a value (bytes after it are ignored).
  bool parse_vector(const Vector<uint8_t>& bytes);
  // Guarded-loader callback: one value that ends exactly at the end.
  static bool parse_file_callback(const void* data, size_t length, void* value);
  // Loads a guarded state file into `value` (one value filling the whole
  // file); the code of load_file_guarded.
  static int load_file(BencEntity* value, const char* path);
  // The same through parse_keep_last; `load` is a BencKeepLastLoad.
  static bool parse_file_callback_keep_last(const void* data, size_t length, void* load);
  // Parses like `parse` and reports the bytes of the first value that
  // follows a string token equal to `key` ({null, null} when none).
  const char* parse_element(const char* begin, const char* end, const char* key, const char** range_begin,
                            const char** range_end);
  // The reading core: tokens from `parser`, strings by `regime`;
  // `dups` non-null lets a repeated key replace the earlier value.
  bool parse_tokens(IBencParser& parser, AllocRegime& regime, BencDuplicates* dups = nullptr);

 private:
  friend struct BencBuild;
  void release_payload();
  void become(BencType t, uint64_t payload);
  BencArray<char>* arr() const { return reinterpret_cast<BencArray<char>*>(payload_); }
  BencList* lst() const { return reinterpret_cast<BencList*>(payload_); }
  BencDict* dct() const { return reinterpret_cast<BencDict*>(payload_); }
  BencLazyList* lazy() const { return reinterpret_cast<BencLazyList*>(payload_); }
  bool require(BencType t) const;
  bool require_dict() const;
  // Replaces a string read into a document arena by a heap copy.
  void own_string();

  uint64_t payload_ = 0;  // integer, double bits, or pointer to the payload
  BencType type_ = BENC_NONE;
  uint8_t arena_ = 0;  // the payload belongs to a document arena (BencArena.h)
};

static_assert(sizeof(BencEntity) == 16, "a value is 16 bytes");

// The elements of a list value, in order.
class BencList {
 public:
  BencList() = default;
  ~BencList();
  BencList(const BencList&) = delete;
  BencList& operator=(const BencList&) = delete;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return capacity_; }
  BencEntity* begin() { return data_; }
  BencEntity* end() { return data_ + size_; }
  const BencEntity* begin() const { return data_; }
  const BencEntity* end() const { return data_ + size_; }
  BencEntity& operator[](size_t i) { return data_[i]; }
  const BencEntity& operator[](size_t i) const { return data_[i]; }
  BencEntity& back() { return data_[size_ - 1]; }
  void reserve(size_t n);
  // Appends a none value and returns it.
  BencEntity& emplace_back();
  void push_back(BencEntity&& v) {
    BencEntity value(std::move(v));  // v may live in this list's storage
    emplace_back() = std::move(value);
  }

 private:
  friend class BencEntity;
  friend struct BencBuild;
  void grow(size_t n);

  BencEntity* data_ = nullptr;
  uint32_t size_ = 0;
  uint32_t capacity_ = 0;
  bool buffer_in_arena_ = false;
  bool in_arena_ = false;  // the list belongs to a document arena
};

// The members of a dictionary value, ordered by key (BencKeyLess): an AVL
// tree whose nodes come from the heap, or from the document arena while the
// reader fills it.
class BencDict {
 public:
  using value_type = Pair<const BencArray<char>, BencEntity>;

  struct Node final : MapPrivate::NodeBase {
    value_type pair;
    bool in_arena = false;
    Node(BencArray<char>&& k, BencEntity&& v) : pair{std::move(k), std::move(v)} {}
    bool less(const void* a, const void* b) const override {
      return BencKeyLess()(*static_cast<const BencArray<char>*>(a), *static_cast<const BencArray<char>*>(b));
    }
    const void* key() const override { return &pair.first; }
    NodeBase* clone() const override;
  };

  using iterator = MapPrivate::NodeIter<Node, false>;
  using const_iterator = MapPrivate::NodeIter<Node, true>;

  BencDict() = default;
  ~BencDict() { clear(); }
  BencDict(const BencDict&) = delete;
  BencDict& operator=(const BencDict&) = delete;

  int64_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  iterator begin() { return iterator(first(), hdr()); }
  iterator end() { return iterator(hdr(), hdr()); }
  const_iterator begin() const { return const_iterator(first(), hdr()); }
  const_iterator end() const { return const_iterator(hdr(), hdr()); }
  iterator find(const BencArray<char>& key) { return iterator(find_node(key), hdr()); }
  const_iterator find(const BencArray<char>& key) const { return const_iterator(find_node(key), hdr()); }
  // Inserts unless the key is present; the stored value stays.
  std::pair<iterator, bool> insert(BencArray<char>&& key, BencEntity&& value);
  bool erase(const BencArray<char>& key);
  void clear();

 private:
  friend class BencEntity;
  friend struct BencBuild;
  MapPrivate::NodeBase* hdr() const { return const_cast<MapPrivate::HeaderNode*>(&header_); }
  MapPrivate::NodeBase* root() const { return header_.left; }
  MapPrivate::NodeBase* first() const { return root() ? MapPrivate::NodeBase::leftmost(root()) : hdr(); }
  MapPrivate::NodeBase* find_node(const BencArray<char>& key) const {
    return MapPrivate::find_node<Node, BencArray<char>, BencKeyLess>(hdr(), key);
  }
  // Places a node whose key is not present.
  void link(Node* fresh);
  static void destroy(Node* n);

  int64_t count_ = 0;
  MapPrivate::HeaderNode header_;
};

// Starts a tree: a BencEntity that is an empty dictionary. Every dictionary
// operation lives on BencEntity, so values found inside a tree serve alike.
class BencodedDict : public BencEntity {
 public:
  BencodedDict() { init_dict(); }
  // The bencoding of this value, which must be a dictionary.
  char* serialize(size_t* length) const;
};

struct BencKeepLastLoad {
  BencEntity value;
  BencDuplicates dups;
};

struct BencLazyList {
  BencLazyProducer producer = nullptr;
  void* context = nullptr;
  int64_t index = -1;
  BencEntity current;
  int64_t count = 0;
};

// A writable input buffer for parsing in place. Its storage is always one
// byte longer than its content: a borrowed string gets a NUL written just
// after its bytes when it is read as text, and that byte must exist and be
// writable even for a string ending at the last content byte. The storage
// never moves while the buffer lives, so a tree parsed from it may borrow.
class BencInplaceBuffer {
 public:
  BencInplaceBuffer() = default;
  // Copies n bytes.
  BencInplaceBuffer(const void* bytes, size_t n);
  // Takes over the vector's storage (adding the spare byte when needed).
  explicit BencInplaceBuffer(Vector<char>&& bytes);
  BencInplaceBuffer(const BencInplaceBuffer&) = delete;
  BencInplaceBuffer& operator=(const BencInplaceBuffer&) = delete;
  BencInplaceBuffer(BencInplaceBuffer&& o) noexcept : data_(o.data_), size_(o.size_) {
    o.data_ = nullptr;
    o.size_ = 0;
  }
  BencInplaceBuffer& operator=(BencInplaceBuffer&& o) noexcept;
  ~BencInplaceBuffer();

  char* data() { return data_; }
  const char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  char* data_ = nullptr;  // size_ + 1 bytes when not null
  size_t size_ = 0;
};
