// The system's own string, growable array, byte buffer and ordered map, and
// the per-thread scratch block. Every other component is written on these.
// Precondition violations are reported through assert_failed and never touch
// memory outside the storage; the operation then goes on as far as it safely can.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>

#include "foundation/fmtargs.h"

// Non-fatal assertion report (source path, line): logged when the log file is
// open; execution continues. Defined with the logging.
void assert_failed(const char* file, int line);
// Fatal assertion: logged, printed to standard error, then the process aborts.
[[noreturn]] void assert_fatal(const char* file, int line);

#define qv_assert(cond)                             \
  do {                                              \
    if (!(cond)) assert_failed(__FILE__, __LINE__); \
  } while (0)
#define qv_assert_fatal(cond)                      \
  do {                                             \
    if (!(cond)) assert_fatal(__FILE__, __LINE__); \
  } while (0)

// ---------------------------------------------------------------------------
// basic_string<char>: UTF-8 text. A null C string is the empty string, copies
// are deep and end at the first NUL, ordering compares the C strings.

template <typename C>
class basic_string;

template <>
class basic_string<char> : public std::string {
 public:
  basic_string() = default;
  basic_string(const char* s) : std::string(s ? s : "") {}
  basic_string(const basic_string& o) : std::string(o.c_str()) {}
  basic_string(basic_string&& o) noexcept : std::string(std::move(o)) {}
  explicit basic_string(const std::string& s) : std::string(s.c_str()) {}
  explicit basic_string(std::string&& s) : std::string(std::move(s)) { cut_at_nul(); }
  basic_string(const char* p, size_t n) : std::string(p ? p : "", p ? strnlen(p, n) : 0) {}

  basic_string& operator=(const char* s) {
    assign(s ? s : "");
    return *this;
  }
  basic_string& operator=(const basic_string& o) {
    if (this != &o) assign(o.c_str());
    return *this;
  }
  basic_string& operator=(basic_string&& o) noexcept {
    std::string::operator=(std::move(o));
    return *this;
  }

  // Takes over a heap C string (malloc'ed): copies it and frees the block.
  static basic_string adopt(char* heap) {
    basic_string s(heap);
    free(heap);
    return s;
  }

  friend bool operator==(const basic_string& a, const basic_string& b) { return strcmp(a.c_str(), b.c_str()) == 0; }
  friend bool operator==(const basic_string& a, const char* b) { return strcmp(a.c_str(), b ? b : "") == 0; }
  friend bool operator<(const basic_string& a, const basic_string& b) { return strcmp(a.c_str(), b.c_str()) < 0; }
  friend bool operator>(const basic_string& a, const basic_string& b) { return b < a; }
  friend bool operator<=(const basic_string& a, const basic_string& b) { return !(b < a); }
  friend bool operator>=(const basic_string& a, const basic_string& b) { return !(a < b); }

 private:
  void cut_at_nul() {
    size_t n = strlen(c_str());
    if (n != size()) resize(n);
  }
};

using qstring = basic_string<char>;

// The given bytes, cut at the first NUL.
inline qstring string_from_range(const char* p, size_t n) { return qstring(p, n); }

template <>
struct std::hash<basic_string<char>> {
  size_t operator()(const basic_string<char>& s) const noexcept { return std::hash<std::string>()(s); }
};

// ---------------------------------------------------------------------------
// Vector: a growable array of trivially copyable elements, moved as raw bytes.
// Capacity is 0 or at least 16 and grows by doubling.

class VectorBase {
 public:
  void* data = nullptr;
  uint64_t capacity = 0;
  int64_t count = 0;

  void set_capacity(uint64_t n, size_t e);
  void reserve(uint64_t n, size_t e) {
    if (capacity < n) set_capacity(n, e);
  }
  void append(const void* src, int64_t n, size_t e);
  void* append_new(size_t e);
  void* append_uninit(int64_t n, size_t e);
  void* insert_at(int64_t i, size_t e);
  void erase_at(int64_t i, size_t e);
  void erase_range(int64_t i, int64_t n, size_t e);
  void pop_back();
  void* at(int64_t i, size_t e) const;
  void clear() { count = 0; }
  void free_storage();
  void* detach(int64_t* out_count);
  void attach(void* buffer, uint64_t bytes, size_t e);
  void assign(const VectorBase& other, size_t e);
  void* queue_push(int64_t* head, size_t e);

 protected:
  VectorBase() = default;
  ~VectorBase() = default;
  void grow_for(int64_t extra, size_t e);
};

template <typename T>
class Vector : public VectorBase {
  static_assert(std::is_trivially_copyable_v<T>, "Vector moves its elements as raw bytes; use a standard container");

 public:
  Vector() = default;
  Vector(const Vector& o) { VectorBase::assign(o, sizeof(T)); }
  Vector(Vector&& o) noexcept {
    data = o.data;
    capacity = o.capacity;
    count = o.count;
    o.data = nullptr;
    o.capacity = 0;
    o.count = 0;
  }
  Vector& operator=(const Vector& o) {
    if (this != &o) VectorBase::assign(o, sizeof(T));
    return *this;
  }
  Vector& operator=(Vector&& o) noexcept {
    if (this != &o) {
      free_storage();
      std::swap(data, o.data);
      std::swap(capacity, o.capacity);
      std::swap(count, o.count);
    }
    return *this;
  }
  ~Vector() { free_storage(); }

  T* begin() { return static_cast<T*>(data); }
  T* end() { return static_cast<T*>(data) + (count > 0 ? count : 0); }
  const T* begin() const { return static_cast<const T*>(data); }
  const T* end() const { return static_cast<const T*>(data) + (count > 0 ? count : 0); }
  int64_t size() const { return count; }
  bool empty() const { return count <= 0; }

  void set_capacity(uint64_t n) { VectorBase::set_capacity(n, sizeof(T)); }
  void reserve(uint64_t n) { VectorBase::reserve(n, sizeof(T)); }
  void append(const T* src, int64_t n) { VectorBase::append(src, n, sizeof(T)); }
  void push_back(const T& v) {
    T copy = v;  // v may live inside the storage that grows
    memcpy(append_new(), &copy, sizeof(T));
  }
  T* append_new() { return static_cast<T*>(VectorBase::append_new(sizeof(T))); }
  T* append_uninit(int64_t n) { return static_cast<T*>(VectorBase::append_uninit(n, sizeof(T))); }
  T* insert_at(int64_t i) { return static_cast<T*>(VectorBase::insert_at(i, sizeof(T))); }
  void erase_at(int64_t i) { VectorBase::erase_at(i, sizeof(T)); }
  void erase_range(int64_t i, int64_t n) { VectorBase::erase_range(i, n, sizeof(T)); }
  // Address of slot i: accepted for 0 and for any allocated slot (not only
  // those in use). Out of range: reported, and a zeroed scratch slot is
  // returned so that the caller never touches memory outside the storage.
  T* at(int64_t i) { return static_cast<T*>(VectorBase::at(i, sizeof(T))); }
  const T* at_const(int64_t i) const { return static_cast<const T*>(VectorBase::at(i, sizeof(T))); }
  T& operator[](int64_t i) { return *at(i); }
  const T& operator[](int64_t i) const { return *at_const(i); }
  T& back() { return *at(count - 1); }
  void free() { free_storage(); }
  T* detach(int64_t* out_count = nullptr) { return static_cast<T*>(VectorBase::detach(out_count)); }
  void attach(T* buffer, uint64_t bytes) { VectorBase::attach(buffer, bytes, sizeof(T)); }
  void assign(const Vector& o) { VectorBase::assign(o, sizeof(T)); }
  T* queue_push(int64_t* head) { return static_cast<T*>(VectorBase::queue_push(head, sizeof(T))); }

  template <typename Pred, typename Ctx>
  int64_t find_index(Pred pred, Ctx ctx) const {
    for (int64_t i = 0; i < count; i++)
      if (pred(ctx, static_cast<const T*>(data)[i])) return i;
    return -1;
  }
  template <typename Pred, typename Ctx>
  int64_t find_index_must(Pred pred, Ctx ctx) const {
    int64_t i = find_index(pred, ctx);
    qv_assert(i >= 0);
    return i;
  }
};

// Frees every heap C string held in the vector, then its storage.
void free_string_vector(Vector<char*>& v);

// ---------------------------------------------------------------------------
// CharBuffer: a byte Vector used to build text.

class CharBuffer : public Vector<char> {
 public:
  void append(const void* bytes, int64_t n) { Vector<char>::append(static_cast<const char*>(bytes), n); }
  void append_char(char c) { *append_new() = c; }
  void append_str(const char* s) {
    if (s) append(s, static_cast<int64_t>(strlen(s)));
  }
  // Formats (at most 32,767 bytes) and appends the text.
  template <typename... A>
  void append_fmt(const char* fmt, const A&... args) {
    auto a = fmt_args(args...);
    append_fmtv(fmt, a.view());
  }
  void append_fmtv(const char* fmt, FmtArgs args);
  // Appends a NUL and hands the storage over as a heap C string (free()).
  char* take_cstr();
  // NUL-terminates without counting the NUL; the buffer keeps the storage.
  char* take_text();
};

// ---------------------------------------------------------------------------
// Map: ordered map, an AVL tree. Equal keys are never stored twice; inserting
// an existing key keeps the stored value.

template <typename A, typename B>
struct Pair {
  A first;
  B second;
};

namespace MapPrivate {

template <typename K>
struct less_than {
  bool operator()(const K& a, const K& b) const { return a < b; }
};

struct NodeBase {
  int32_t height = 0;
  NodeBase* left = nullptr;
  NodeBase* right = nullptr;
  NodeBase* parent = nullptr;

  NodeBase() = default;
  NodeBase(const NodeBase&) = delete;
  NodeBase& operator=(const NodeBase&) = delete;
  // Deletes the left and then the right subtree.
  virtual ~NodeBase();
  virtual bool less(const void* a, const void* b) const = 0;
  virtual const void* key() const = 0;
  virtual NodeBase* clone() const = 0;

  // Attaches `fresh` below `root` (the header's left child) and rebalances;
  // returns the new root. A node with an equal key is replaced by `fresh`.
  static NodeBase* insert(NodeBase* root, NodeBase* fresh);
  // Unlinks `node` from the tree whose header is `header` (does not delete it).
  static void unlink(NodeBase* header, NodeBase* node);
  static NodeBase* leftmost(NodeBase* n);
  static NodeBase* rightmost(NodeBase* n);
  static NodeBase* next(NodeBase* n, NodeBase* header);
  static NodeBase* prev(NodeBase* n, NodeBase* header);
  static void fix_heights(NodeBase* from, NodeBase* header);
};

// The header: never an element, the end position of every iterator.
struct HeaderNode final : NodeBase {
  bool less(const void*, const void*) const override { return false; }
  const void* key() const override { return nullptr; }
  NodeBase* clone() const override { return nullptr; }
};

// Iterates the `pair` members of the nodes (of type N) of one tree in key
// order; the header is the end.
template <typename N, bool Const>
class NodeIter {
 public:
  NodeIter() = default;
  NodeIter(NodeBase* n, NodeBase* h) : node_(n), header_(h) {}
  auto& operator*() const { return static_cast<N*>(node_)->pair; }
  auto* operator->() const { return &static_cast<N*>(node_)->pair; }
  NodeIter& operator++() {
    node_ = NodeBase::next(node_, header_);
    return *this;
  }
  NodeIter& operator--() {
    node_ = NodeBase::prev(node_, header_);
    return *this;
  }
  bool operator==(const NodeIter& o) const { return node_ == o.node_; }
  bool operator!=(const NodeIter& o) const { return node_ != o.node_; }
  operator NodeIter<N, true>() const { return NodeIter<N, true>(node_, header_); }
  NodeBase* node() const { return node_; }

 private:
  NodeBase* node_ = nullptr;
  NodeBase* header_ = nullptr;
};

// The node (of type N) whose key equals `key` in the tree under `header`, or
// the header.
template <typename N, typename K, typename Less>
NodeBase* find_node(NodeBase* header, const K& key) {
  Less less;
  NodeBase* n = header->left;
  while (n) {
    const K& nk = static_cast<N*>(n)->pair.first;
    if (less(key, nk))
      n = n->left;
    else if (less(nk, key))
      n = n->right;
    else
      return n;
  }
  return header;
}

}  // namespace MapPrivate

template <typename K, typename V, typename Less = MapPrivate::less_than<K>>
class Map {
 public:
  using value_type = Pair<const K, V>;

  struct Node final : MapPrivate::NodeBase {
    value_type pair;
    template <typename KK, typename VV>
    Node(KK&& k, VV&& v) : pair{std::forward<KK>(k), std::forward<VV>(v)} {}
    bool less(const void* a, const void* b) const override {
      return Less()(*static_cast<const K*>(a), *static_cast<const K*>(b));
    }
    const void* key() const override { return &pair.first; }
    NodeBase* clone() const override { return new Node(pair.first, pair.second); }
  };

  template <bool Const>
  using Iter = MapPrivate::NodeIter<Node, Const>;
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  Map() = default;
  Map(const Map& o) { copy_from(o); }
  Map(Map&& o) noexcept { take(o); }
  Map& operator=(const Map& o) {
    if (this != &o) {
      clear();
      copy_from(o);
    }
    return *this;
  }
  Map& operator=(Map&& o) noexcept {
    if (this != &o) {
      clear();
      take(o);
    }
    return *this;
  }
  ~Map() { clear(); }

  int64_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

  iterator begin() { return iterator(first(), hdr()); }
  iterator end() { return iterator(hdr(), hdr()); }
  const_iterator begin() const { return const_iterator(first(), hdr()); }
  const_iterator end() const { return const_iterator(hdr(), hdr()); }

  iterator find(const K& key) { return iterator(find_node(key), hdr()); }
  const_iterator find(const K& key) const { return const_iterator(find_node(key), hdr()); }
  bool contains(const K& key) const { return find_node(key) != hdr(); }

  // Inserts (key, value) unless the key is present; the stored value stays.
  template <typename KK, typename VV>
  std::pair<iterator, bool> insert(KK&& key, VV&& value) {
    MapPrivate::NodeBase* n = find_node(key);
    if (n != hdr()) return {iterator(n, hdr()), false};
    Node* fresh = new Node(std::forward<KK>(key), std::forward<VV>(value));
    set_root(MapPrivate::NodeBase::insert(root(), fresh));
    count_++;
    return {iterator(fresh, hdr()), true};
  }
  std::pair<iterator, bool> insert(const value_type& p) { return insert(p.first, p.second); }

  // The value of `key`, inserted default-constructed when absent.
  V& operator[](const K& key) { return insert(key, V()).first->second; }

  bool erase(const K& key) {
    MapPrivate::NodeBase* n = find_node(key);
    if (n == hdr()) return false;
    erase_node(n);
    return true;
  }
  iterator erase(iterator it) {
    MapPrivate::NodeBase* n = it.node();
    if (n == hdr()) return end();
    iterator next(MapPrivate::NodeBase::next(n, hdr()), hdr());
    erase_node(n);
    return next;
  }

  void clear() {
    delete root();
    set_root(nullptr);
    count_ = 0;
  }

 private:
  MapPrivate::NodeBase* hdr() const { return const_cast<MapPrivate::HeaderNode*>(&header_); }
  MapPrivate::NodeBase* root() const { return header_.left; }
  void set_root(MapPrivate::NodeBase* r) {
    header_.left = r;
    if (r) r->parent = hdr();
  }
  MapPrivate::NodeBase* first() const { return root() ? MapPrivate::NodeBase::leftmost(root()) : hdr(); }
  MapPrivate::NodeBase* find_node(const K& key) const { return MapPrivate::find_node<Node, K, Less>(hdr(), key); }
  void erase_node(MapPrivate::NodeBase* n) {
    MapPrivate::NodeBase::unlink(hdr(), n);
    n->left = n->right = nullptr;
    delete n;
    count_--;
  }
  void copy_from(const Map& o) {
    for (const auto& p : o) insert(p.first, p.second);
  }
  void take(Map& o) {
    set_root(o.root());
    count_ = o.count_;
    o.header_.left = nullptr;
    o.count_ = 0;
  }

  int64_t count_ = 0;
  MapPrivate::HeaderNode header_;
};

// ---------------------------------------------------------------------------
// Per-thread scratch block: nine words per thread, zero when created.
// Word 0 and 1 keep heap strings of tls_keep_string(2), word 2 the last
// format_tls result, words 6 and 7 the socket-address parser's temporary copy.

struct TlsBlock {
  void* words[9];
};

TlsBlock* tls_get_block();
// Keep a heap string (malloc'ed) in word 0 / word 1 until the next call on this
// thread; the previous string there is freed. Returns s.
char* tls_keep_string(char* s);
char* tls_keep_string2(char* s);
