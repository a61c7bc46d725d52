// BencEntity value operations: construction, release, move and deep copy,
// typed access to lists and dictionaries, and the request-line parameters
// dictionary. The bencode and JSON forms live in BencReader/BencWriter.
#include "foundation/bencoding.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/BencArena.h"
#include "foundation/codecs.h"
#include "foundation/strutil.h"

// ---------------------------------------------------------------------------
// BencArray

BencArray<char> BencArray<char>::view(const void* bytes, size_t n) {
  // A borrowed array over the caller's bytes, with no copy and no terminator of its own; find,
  // erase and insert_key use it to look keys up without allocating.
  BencArray a;
  a.data = const_cast<void*>(bytes);
  a.capacity = n;
  a.count = static_cast<int64_t>(n);
  a.borrowed = true;
  return a;
}

// Copying keeps the kind of array: a copy of a borrowed array borrows the same bytes, and a copy
// of an owned one gets its own bytes through assign_bytes.
BencArray<char>::BencArray(const BencArray& o) : Vector<char>() {
  if (o.borrowed) {
    data = o.data;
    capacity = o.capacity;
    count = o.count;
    borrowed = true;
  } else {
    assign_bytes(o.data, o.length());
  }
}

BencArray<char>::BencArray(BencArray&& o) noexcept : Vector<char>(std::move(o)) {
  // The flags move with the storage and are cleared on the source, so only the new array treats
  // the bytes as borrowed or arena-held.
  borrowed = o.borrowed;
  arena_bytes = o.arena_bytes;
  o.borrowed = false;
  o.arena_bytes = false;
}

void BencArray<char>::assign_bytes(const void* bytes, size_t n) {
  // Arrays over borrowed or arena bytes go through forget() before anything is written into data.
  if (borrowed || arena_bytes) forget();
  // An empty assignment keeps the buffer and only writes a NUL when a buffer exists.
  if (n == 0) {
    count = 0;
    if (data) static_cast<char*>(data)[0] = 0;
    return;
  }
  // One spare byte is reserved so the content always ends in a NUL: assigning "abc" needs a
  // capacity of at least 4 and leaves count 3. memmove allows bytes that overlap the current
  // buffer.
  if (capacity < n + 1) set_capacity(n + 1);
  memmove(data, bytes, n);
  static_cast<char*>(data)[n] = 0;
  count = static_cast<int64_t>(n);
}

bool BencKeyLess::operator()(const BencArray<char>& a, const BencArray<char>& b) const {
  size_t la = a.length(), lb = b.length();
  size_t n = la < lb ? la : lb;
  // Plain byte order, with the shorter key first on a tie: "ab" < "abc" < "b". memcmp is skipped
  // for an empty key, whose bytes may be null.
  if (n) {
    int c = memcmp(a.bytes(), b.bytes(), n);
    if (c) return c < 0;
  }
  return la < lb;
}

// ---------------------------------------------------------------------------
// Whole-value operations

namespace {

// Where writes go when a caller asks a value of the wrong type for an
// element: reported, and the write lands in a value that belongs to nobody.
BencEntity* scratch_value() {
  // There is one scratch value per thread, emptied on each call, so whatever an earlier
  // wrong-typed write left there is released and never seen again.
  static thread_local BencEntity scratch;
  scratch.free();
  return &scratch;
}

size_t length_of(const void* bytes, int64_t n) {
  // A negative n means the bytes end at a NUL: n = -1 with "abc" gives 3, and null bytes give 0.
  if (n >= 0) return static_cast<size_t>(n);
  return bytes ? strlen(static_cast<const char*>(bytes)) : 0;
}

}  // namespace

bool BencEntity::require(BencType t) const {
  if (type_ == t) return true;
  // A mismatch is reported through assert_failed, and the caller then leaves the value untouched.
  assert_failed(__FILE__, __LINE__);
  return false;
}

bool BencEntity::require_dict() const { return require(BENC_DICT); }

void BencEntity::release_payload() {
  // Only the payload is released; type_, payload_ and arena_ still describe it afterwards, so
  // callers reset or replace them, as free(), own_string and set_string_utf8 do.
  switch (type_) {
    case BENC_NONE:
    case BENC_INT:
    case BENC_INT64:
    case BENC_NULL:
    case BENC_BOOL:
    case BENC_DOUBLE: break;
    case BENC_STRING:
    case BENC_INT_TEXT:
      // A document's string owns nothing of its own: the arena goes as a whole.
      if (arena_)
        BencArena::FreeBlock(arr());
      else
        delete arr();
      break;
    case BENC_LIST:
      // Arena containers are destroyed in place and their storage handed back to the arena instead
      // of being deleted.
      if (arena_) {
        lst()->~BencList();
        BencArena::ReleaseOwned(lst());
      } else {
        delete lst();
      }
      break;
    case BENC_DICT:
      if (arena_) {
        dct()->~BencDict();
        BencArena::ReleaseOwned(dct());
      } else {
        delete dct();
      }
      break;
    // A lazy list is always a heap object, whatever arena_ says.
    case BENC_LAZY_LIST: delete lazy(); break;
    default: assert_failed(__FILE__, __LINE__); break;
  }
}

void BencEntity::free() {
  release_payload();
  payload_ = 0;
  type_ = BENC_NONE;
  arena_ = 0;
}

void BencEntity::own_string() {
  BencArray<char>* a = arr();
  // The copy is made before release_payload, which frees the very bytes being copied; afterwards
  // the string lives on the heap and can be written.
  auto* fresh = new BencArray<char>(a->bytes(), a->length());
  release_payload();
  payload_ = reinterpret_cast<uint64_t>(fresh);
  arena_ = 0;
}

void BencEntity::become(BencType t, uint64_t payload) {
  // Any previous value is freed first, so replacing a list or dict releases its whole tree.
  if (type_ != BENC_NONE) free();
  type_ = t;
  payload_ = payload;
}

void BencEntity::init_list() { become(BENC_LIST, reinterpret_cast<uint64_t>(new BencList())); }
void BencEntity::init_dict() { become(BENC_DICT, reinterpret_cast<uint64_t>(new BencDict())); }
void BencEntity::init_string() { become(BENC_STRING, reinterpret_cast<uint64_t>(new BencArray<char>())); }

void BencEntity::init_text(const char* text, int64_t n) {
  // A null text is reported and becomes an empty string rather than no value.
  if (!text) {
    assert_failed(__FILE__, __LINE__);
    init_string();
    return;
  }
  // Native text is already UTF-8 on this platform.
  init_bytes(text, n);
}

void BencEntity::init_bytes(const void* bytes, int64_t n) {
  size_t len = length_of(bytes, n);
  // Null bytes with a nonzero length are reported and stored as an empty string.
  if (!bytes && len) {
    assert_failed(__FILE__, __LINE__);
    len = 0;
  }
  become(BENC_STRING, reinterpret_cast<uint64_t>(new BencArray<char>(bytes, len)));
}

void BencEntity::adopt_string(BencArray<char>* array, BencType t) {
  // Takes ownership of array. A null array becomes a new empty one, and any type other than the
  // two string types becomes BENC_STRING; both cases are reported.
  if (!array) {
    assert_failed(__FILE__, __LINE__);
    array = new BencArray<char>();
  }
  if (t != BENC_STRING && t != BENC_INT_TEXT) {
    assert_failed(__FILE__, __LINE__);
    t = BENC_STRING;
  }
  become(t, reinterpret_cast<uint64_t>(array));
}

void BencEntity::init_lazy_list(BencLazyProducer producer, void* context, int64_t count) {
  auto* l = new BencLazyList();
  l->producer = producer;
  l->context = context;
  // A negative count is kept as an empty list; elements are produced only when list_at asks for
  // them.
  l->count = count > 0 ? count : 0;
  become(BENC_LAZY_LIST, reinterpret_cast<uint64_t>(l));
}

// The int is sign-extended into the payload, so as_int64 reads the same value: -1 is stored as all
// ones and reads back as -1.
void BencEntity::set_int(int32_t v) { become(BENC_INT, static_cast<uint64_t>(int64_t{v})); }
void BencEntity::set_int64(int64_t v) { become(BENC_INT64, static_cast<uint64_t>(v)); }
void BencEntity::set_json_bool(bool b) { become(BENC_BOOL, b ? 1 : 0); }
void BencEntity::set_null() { become(BENC_NULL, 0); }
void BencEntity::set_double(double x) {
  uint64_t bits;
  // The double's bits are stored unchanged and read back the same way by as_double.
  memcpy(&bits, &x, sizeof bits);
  become(BENC_DOUBLE, bits);
}

void BencEntity::set_string(const void* bytes, int64_t n) {
  // Works only on a value that is already a string; an arena string is first copied to the heap,
  // so the assignment writes into a heap array.
  if (!require(BENC_STRING)) return;
  if (arena_) own_string();
  size_t len = bytes ? length_of(bytes, n) : 0;
  arr()->assign_bytes(bytes, len);
}

void BencEntity::set_string_utf8(const char* text) {
  if (!require(BENC_STRING)) return;
  // A fresh array: the old one may be a view into someone else's buffer.
  auto* fresh = new BencArray<char>(text ? text : "", text ? strlen(text) : 0);
  // The fresh array is built before release_payload, so text may point into the old string's own
  // bytes.
  release_payload();
  payload_ = reinterpret_cast<uint64_t>(fresh);
  arena_ = 0;
}

void BencEntity::move_from(BencEntity& source) {
  if (&source == this) {
    assert_failed(__FILE__, __LINE__);
    return;
  }
  // A type mismatch is reported, but the move still happens; an empty or null target takes any
  // type.
  if (type_ != BENC_NONE && type_ != BENC_NULL && type_ != source.type_) assert_failed(__FILE__, __LINE__);
  *this = std::move(source);
}

namespace {

void copy_value(const BencEntity& src, BencEntity& dst);

// src is non-const because reading a lazy list moves its cursor and calls its producer; each
// element is deep-copied into a list reserved to the source's size.
void copy_list_elements(BencEntity& src, BencEntity& dst) {
  int64_t n = src.list_size();
  dst.init_list();
  dst.list_items()->reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; i++) {
    BencEntity copy;
    copy_value(*src.list_at(i), copy);
    dst.list_items()->push_back(std::move(copy));
  }
}

void copy_value(const BencEntity& src, BencEntity& dst) {
  switch (src.type()) {
    case BENC_NONE: dst.free(); break;
    case BENC_INT: dst.set_int(src.as_int()); break;
    case BENC_INT64: dst.set_int64(src.as_int64()); break;
    case BENC_NULL: dst.set_null(); break;
    case BENC_BOOL: dst.set_json_bool(src.as_bool()); break;
    case BENC_DOUBLE: dst.set_double(src.as_double()); break;
    case BENC_STRING:
    case BENC_INT_TEXT: {
      // String bytes are always copied into a heap array, so the copy owns them even when the
      // source borrows them or lives in an arena.
      const BencArray<char>* a = src.string_array();
      dst.adopt_string(new BencArray<char>(a->bytes(), a->length()), src.type());
      break;
    }
    case BENC_LIST:
    case BENC_LAZY_LIST:
      // A lazy list is materialised: reading it only moves its cursor.
      copy_list_elements(const_cast<BencEntity&>(src), dst);
      break;
    case BENC_DICT: {
      dst.init_dict();
      BencDict* d = dst.dict_items();
      for (const auto& p : *src.dict_items()) {
        BencEntity copy;
        copy_value(p.second, copy);
        // Keys get their own copies as well, so the new dict shares no storage with the source.
        d->insert(BencArray<char>(p.first.bytes(), p.first.length()), std::move(copy));
      }
      break;
    }
    default: assert_failed(__FILE__, __LINE__); break;
  }
}

}  // namespace

void BencEntity::copy_from(const BencEntity& source) {
  if (&source == this) return;
  // Built aside first: the source may live inside this value's own tree.
  BencEntity copy;
  copy_value(source, copy);
  *this = std::move(copy);
}

// ---------------------------------------------------------------------------
// Reading a value

int32_t BencEntity::as_int(int32_t def) const {
  // Both integer types yield their low 32 bits: an INT64 of 0x100000005 reads as 5.
  if (type_ == BENC_INT || type_ == BENC_INT64) return static_cast<int32_t>(static_cast<uint32_t>(payload_));
  return def;
}

int64_t BencEntity::as_int64(int64_t def) const {
  if (type_ == BENC_INT || type_ == BENC_INT64) return static_cast<int64_t>(payload_);
  return def;
}

bool BencEntity::as_bool(bool def) const { return type_ == BENC_BOOL ? payload_ != 0 : def; }

double BencEntity::as_double(double def) const {
  if (type_ == BENC_DOUBLE) {
    double x;
    memcpy(&x, &payload_, sizeof x);
    return x;
  }
  // Integers are converted to double; any other type gives def.
  if (type_ == BENC_INT || type_ == BENC_INT64) return static_cast<double>(static_cast<int64_t>(payload_));
  return def;
}

const BencArray<char>* BencEntity::string_array() const {
  return (type_ == BENC_STRING || type_ == BENC_INT_TEXT) ? arr() : nullptr;
}

const char* BencEntity::get_bytes(size_t* length) const {
  // Only BENC_STRING answers; BENC_INT_TEXT gives null here, although string_array accepts it.
  if (type_ != BENC_STRING) return nullptr;
  BencArray<char>* a = arr();
  size_t n = a->length();
  if (length) *length = n;
  // An empty string always comes back as a static "" rather than the array's buffer.
  if (n == 0) return "";
  // A borrowed string ends where the next token begins; that token has been
  // read already, and the buffer keeps a spare byte after its content, so
  // the byte after the string may become its NUL.
  if (a->borrowed) static_cast<char*>(a->data)[n] = 0;
  return a->bytes();
}

qstring BencEntity::get_string_decoded(int code_page, size_t* length) const {
  if (type_ != BENC_STRING) return qstring();
  const BencArray<char>* a = arr();
  size_t n = 0;
  qstring s = qstring::adopt(
      convert_code_page(code_page, a->length() ? a->bytes() : "", static_cast<int64_t>(a->length()), &n));
  // A decoded length above INT32_MAX is reported, but the text is still returned.
  if (n > static_cast<size_t>(INT32_MAX)) assert_failed(__FILE__, __LINE__);
  if (length) *length = n;
  return s;
}

// ---------------------------------------------------------------------------
// Lists

int64_t BencEntity::list_size() const {
  if (type_ == BENC_LIST) return static_cast<int64_t>(lst()->size());
  // A lazy list reports the count it was made with, whether or not any element was produced.
  if (type_ == BENC_LAZY_LIST) return lazy()->count;
  assert_failed(__FILE__, __LINE__);
  return 0;
}

BencEntity* BencEntity::list_at(int64_t i) {
  if (type_ == BENC_LIST) {
    BencList* l = lst();
    // Out-of-range indexes, negative ones included, are reported and give null.
    if (i >= 0 && static_cast<size_t>(i) < l->size()) return &(*l)[static_cast<size_t>(i)];
    assert_failed(__FILE__, __LINE__);
    return nullptr;
  }
  if (type_ == BENC_LAZY_LIST) {
    BencLazyList* l = lazy();
    if (i < 0 || i >= l->count) {
      assert_failed(__FILE__, __LINE__);
      return nullptr;
    }
    // A lazy list holds one element at a time: asking for another index frees the previous one,
    // and every pointer returned points at the same slot. After list_at(2) then list_at(3), both
    // pointers show element 3. Without a producer the slot stays empty.
    if (i != l->index) {
      l->current.free();
      l->index = i;
      if (l->producer) l->producer(l->context, i, &l->current);
    }
    return &l->current;
  }
  assert_failed(__FILE__, __LINE__);
  return nullptr;
}

// The const form still moves a lazy list's cursor.
const BencEntity* BencEntity::list_at(int64_t i) const { return const_cast<BencEntity*>(this)->list_at(i); }

BencEntity* BencEntity::list_get_dict(int64_t i) {
  BencEntity* e = list_at(i);
  return e && e->type_ == BENC_DICT ? e : nullptr;
}

const char* BencEntity::list_get_bytes(int64_t i, size_t* length) {
  BencEntity* e = list_at(i);
  return e ? e->get_bytes(length) : nullptr;
}

qstring BencEntity::list_get_string(int64_t i, int code_page, size_t* length) {
  BencEntity* e = list_at(i);
  return e ? e->get_string_decoded(code_page, length) : qstring();
}

namespace {
Vector<uint8_t> bytes_vector(const BencEntity* e) {
  // Copies the string's bytes; a missing element, or one of another type, gives an empty vector.
  Vector<uint8_t> v;
  if (e && e->type() == BENC_STRING) {
    const BencArray<char>* a = e->string_array();
    v.append(reinterpret_cast<const uint8_t*>(a->bytes()), static_cast<int64_t>(a->length()));
  }
  return v;
}
}  // namespace

Vector<uint8_t> BencEntity::list_get_vector(int64_t i) { return bytes_vector(list_at(i)); }

BencEntity* BencEntity::list_append(BencEntity& value) {
  // On a non-list the value is freed and the caller writes into the scratch value instead, so the
  // call never fails outright.
  if (!require(BENC_LIST)) {
    value.free();
    return scratch_value();
  }
  BencList* l = lst();
  l->push_back(std::move(value));
  // The pointer is into the list's buffer and goes stale when a later append grows the buffer.
  return &l->back();
}

BencEntity* BencEntity::list_append_string(const void* bytes, int64_t n) {
  BencEntity s;
  s.init_string();
  s.set_string(bytes, n);
  return list_append(s);
}

BencEntity* BencEntity::list_append_string(const char* text) {
  BencEntity s;
  s.init_string();
  s.set_string_utf8(text);
  return list_append(s);
}

BencEntity* BencEntity::list_append_bytes(const Vector<uint8_t>& bytes) {
  BencEntity s;
  // A size that is not positive becomes 0 here, because a negative n would make init_bytes measure
  // the bytes with strlen.
  s.init_bytes(bytes.begin(), bytes.size() > 0 ? bytes.size() : 0);
  return list_append(s);
}

BencEntity* BencEntity::list_append_dict() {
  BencEntity d;
  d.init_dict();
  return list_append(d);
}

BencList* BencEntity::list_items() { return type_ == BENC_LIST ? lst() : nullptr; }
const BencList* BencEntity::list_items() const { return type_ == BENC_LIST ? lst() : nullptr; }

// ---------------------------------------------------------------------------
// Dictionaries

BencDict* BencEntity::dict_items() { return type_ == BENC_DICT ? dct() : nullptr; }
const BencDict* BencEntity::dict_items() const { return type_ == BENC_DICT ? dct() : nullptr; }

const BencEntity* BencEntity::find(const char* key) const {
  if (!require_dict()) return nullptr;
  if (!key) {
    assert_failed(__FILE__, __LINE__);
    return nullptr;
  }
  BencDict* d = dct();
  // The key is looked up through a borrowed view, so finding allocates nothing.
  auto it = d->find(BencArray<char>::view(key, strlen(key)));
  return it == d->end() ? nullptr : &it->second;
}

BencEntity* BencEntity::find(const char* key) {
  return const_cast<BencEntity*>(static_cast<const BencEntity*>(this)->find(key));
}

BencEntity* BencEntity::get_dict(const char* key) {
  BencEntity* e = find(key);
  return e && e->type_ == BENC_DICT ? e : nullptr;
}

BencEntity* BencEntity::get_list(const char* key) {
  BencEntity* e = find(key);
  return e && e->type_ == BENC_LIST ? e : nullptr;
}

BencEntity* BencEntity::get_any_list(const char* key) {
  BencEntity* e = find(key);
  return e && (e->type_ == BENC_LIST || e->type_ == BENC_LAZY_LIST) ? e : nullptr;
}

const char* BencEntity::get_bytes(const char* key, size_t* length) {
  BencEntity* e = find(key);
  return e ? e->get_bytes(length) : nullptr;
}

qstring BencEntity::get_string(const char* key, int code_page, size_t* length) {
  BencEntity* e = find(key);
  return e ? e->get_string_decoded(code_page, length) : qstring();
}

Vector<uint8_t> BencEntity::get_vector(const char* key) { return bytes_vector(find(key)); }

const uint8_t* BencEntity::get_bytes_of_size(const char* key, size_t size) {
  BencEntity* e = find(key);
  // Only a string of exactly size bytes is returned, which lets a caller read a fixed-length field
  // straight from it.
  if (!e || e->type_ != BENC_STRING || e->arr()->length() != size) return nullptr;
  return reinterpret_cast<const uint8_t*>(e->get_bytes());
}

int32_t BencEntity::get_int(const char* key, int32_t def) const {
  // Goes through as_int, so an INT64 value comes back truncated to its low 32 bits.
  const BencEntity* e = find(key);
  return e ? e->as_int(def) : def;
}

int64_t BencEntity::get_int64(const char* key, int64_t def) const {
  const BencEntity* e = find(key);
  return e && e->is_int() ? static_cast<int64_t>(e->payload_) : def;
}

bool BencEntity::get_bool(const char* key, bool def) const {
  const BencEntity* e = find(key);
  // Integers count here, nonzero meaning true; a JSON bool gives def, and get_json_bool reads that
  // type instead.
  return e && e->is_int() ? e->as_int() != 0 : def;
}

bool BencEntity::get_json_bool(const char* key, bool def) const {
  const BencEntity* e = find(key);
  return e && e->type_ == BENC_BOOL ? e->payload_ != 0 : def;
}

BencEntity* BencEntity::insert_key(const void* key, size_t key_length, BencEntity& value) {
  if (!require_dict()) {
    value.free();
    return scratch_value();
  }
  // A null key is accepted only with length 0, which makes it the empty key.
  if (!key && key_length) {
    assert_failed(__FILE__, __LINE__);
    value.free();
    return scratch_value();
  }
  BencDict* d = dct();
  auto it = d->find(BencArray<char>::view(key, key_length));
  // An existing key keeps its value: the new value is freed and the old slot returned.
  if (it != d->end()) {
    value.free();
    return &it->second;
  }
  // Only a new key is copied into an owned array for the dict to keep.
  auto r = d->insert(BencArray<char>(key, key_length), std::move(value));
  return &r.first->second;
}

BencEntity* BencEntity::insert(const char* key, BencEntity& value) {
  return insert_key(key, key ? strlen(key) : 0, value);
}

void BencEntity::erase(const char* key) {
  if (!require_dict() || !key) return;
  dct()->erase(BencArray<char>::view(key, strlen(key)));
}

BencEntity* BencEntity::set_string(const char* key, const void* bytes, int64_t n) {
  // An existing key is returned with its value unchanged; the bytes are stored only for a new key.
  if (type_ == BENC_DICT && key) {
    if (BencEntity* e = find(key)) return e;
  }
  BencEntity s;
  s.init_string();
  s.set_string(bytes, n);
  return insert(key, s);
}

BencEntity* BencEntity::set_string(const qstring& key, const qstring& value, int64_t n) {
  // A negative n means the whole value string.
  return set_string(key.c_str(), value.c_str(), n < 0 ? static_cast<int64_t>(value.size()) : n);
}

BencEntity* BencEntity::set_bytes(const char* key, const Vector<uint8_t>& bytes) {
  return set_string(key, bytes.begin(), bytes.size() > 0 ? bytes.size() : 0);
}

BencEntity* BencEntity::set_string_utf8(const char* key, const char* text) {
  // The string is built first and then inserted, so an existing key again keeps its old value.
  BencEntity s;
  s.init_string();
  s.set_string_utf8(text);
  return insert(key, s);
}

BencEntity* BencEntity::set_int(const char* key, int32_t v) {
  BencEntity x;
  x.set_int(v);
  return insert(key, x);
}

BencEntity* BencEntity::set_int64(const char* key, int64_t v) {
  BencEntity x;
  x.set_int64(v);
  return insert(key, x);
}

BencEntity* BencEntity::set_bool(const char* key, bool b) {
  BencEntity x;
  x.set_json_bool(b);
  return insert(key, x);
}

BencEntity* BencEntity::set_dict(const char* key) {
  // An existing key is returned as it is, even when its value is not a dict.
  if (type_ == BENC_DICT && key) {
    if (BencEntity* e = find(key)) return e;
  }
  BencEntity x;
  x.init_dict();
  return insert(key, x);
}

BencEntity* BencEntity::set_list(const char* key) {
  if (type_ == BENC_DICT && key) {
    if (BencEntity* e = find(key)) return e;
  }
  BencEntity x;
  x.init_list();
  return insert(key, x);
}

// With `multi` and a key already present, the key's value becomes a list
// (a non-list value its first element) and the slot is a new empty string
// appended to it. Otherwise an empty string is inserted as by `insert`, and
// the slot is whatever the key holds now.
BencEntity* BencEntity::add_multi(const char* key, bool multi) {
  if (!require_dict()) return scratch_value();
  BencEntity* e = find(key);
  if (multi && e) {
    if (e->type_ != BENC_LIST) {
      // The old value is moved out before init_list, which would otherwise free it; it becomes the
      // list's first element.
      BencEntity first(std::move(*e));
      e->init_list();
      e->list_append(first);
    }
    // The caller gets a new empty string to fill: with multi, "a=1&a=2" ends as a list holding "1"
    // and "2".
    return e->list_append_string("", 0);
  }
  BencEntity s;
  // Without multi, insert hands back the existing slot for a repeated key, so from_query_string's
  // write replaces it and the last value wins.
  s.init_string();
  return insert(key, s);
}

BencEntity BencEntity::from_query_string(char* text, bool multi) {
  BencodedDict result;
  if (!text) {
    assert_failed(__FILE__, __LINE__);
    return result;
  }
  BencEntity params;
  params.init_dict();
  // text is split in place: the part before '?' becomes the result's single key and the parameters
  // its dict, so "/gui/?a=1&b=2" gives {"/gui/": {"a": "1", "b": "2"}}; with no '?' the dict is
  // empty.
  char* rest = strchr(text, '?');
  if (rest) *rest++ = 0;
  while (rest) {
    char* param = rest;
    rest = strchr(rest, '&');
    if (rest) *rest++ = 0;
    char* value = strchr(param, '=');
    // A parameter without '=' is skipped; rest has already moved past it.
    if (!value) continue;
    *value++ = 0;
    size_t n = url_decode(value);
    // The value's length is the one url_decode returns, not a strlen of the buffer.
    params.add_multi(param, multi)->set_string(value, static_cast<int64_t>(n));
  }
  result.insert(text, params);
  return result;
}

// ---------------------------------------------------------------------------
// BencList

BencList::~BencList() {
  // Elements are destroyed in place, then the buffer is freed in the same way grow obtained it.
  for (uint32_t i = 0; i < size_; i++) data_[i].~BencEntity();
  if (buffer_in_arena_)
    BencArena::FreeBlock(data_);
  else
    ::free(data_);
}

void BencList::grow(size_t n) {
  if (n <= capacity_) return;
  if (n > UINT32_MAX) abort();  // beyond any document's size
  // A list read into a document arena grows there while it is being read;
  // afterwards, and for lists made in code, on the heap.
  BencEntity* fresh;
  // The arena is used only while it is still open; buffer_in_arena_ records where each buffer came
  // from, so it is freed the same way.
  bool arena = in_arena_ && BencArena::Of(this)->IsOpen();
  if (arena)
    fresh = static_cast<BencEntity*>(BencArena::Of(this)->Alloc(n * sizeof(BencEntity)));
  else
    fresh = static_cast<BencEntity*>(::malloc(n * sizeof(BencEntity)));
  if (!fresh) abort();  // out of memory: nothing sensible can go on
  // Values are a payload word and a type: they move as bytes.
  if (size_) memcpy(static_cast<void*>(fresh), data_, size_ * sizeof(BencEntity));
  // The old buffer is freed without running destructors, because its values now live in fresh.
  if (buffer_in_arena_)
    BencArena::FreeBlock(data_);
  else
    ::free(data_);
  data_ = fresh;
  capacity_ = static_cast<uint32_t>(n);
  buffer_in_arena_ = arena;
}

void BencList::reserve(size_t n) { grow(n); }

BencEntity& BencList::emplace_back() {
  // Capacity starts at 8 and then doubles: 8, 16, 32 and so on.
  if (size_ == capacity_) grow(capacity_ ? size_t{capacity_} * 2 : 8);
  return *new (&data_[size_++]) BencEntity();
}

// ---------------------------------------------------------------------------
// BencDict

MapPrivate::NodeBase* BencDict::Node::clone() const {
  return new Node(BencArray<char>(pair.first.bytes(), pair.first.length()), BencEntity(pair.second));
}

void BencDict::link(Node* fresh) {
  // The header's left pointer holds the root that NodeBase::insert returns, and that root's parent
  // is the header.
  MapPrivate::NodeBase* r = MapPrivate::NodeBase::insert(root(), fresh);
  header_.left = r;
  r->parent = hdr();
  count_++;
}

std::pair<BencDict::iterator, bool> BencDict::insert(BencArray<char>&& key, BencEntity&& value) {
  // On a duplicate key nothing is moved: the caller's key and value stay as they were, and the
  // existing node is returned with false.
  MapPrivate::NodeBase* n = find_node(key);
  if (n != hdr()) return {iterator(n, hdr()), false};
  Node* fresh = new Node(std::move(key), std::move(value));
  link(fresh);
  return {iterator(fresh, hdr()), true};
}

void BencDict::destroy(Node* n) {
  // Children are destroyed by the caller's walk, never by the node.
  n->left = n->right = nullptr;
  // An arena node is destroyed in place and its block returned to the arena; a heap node is
  // deleted.
  if (n->in_arena) {
    n->~Node();
    BencArena::FreeBlock(n);
  } else {
    delete n;
  }
}

bool BencDict::erase(const BencArray<char>& key) {
  MapPrivate::NodeBase* n = find_node(key);
  // A missing key leaves the dict unchanged and returns false.
  if (n == hdr()) return false;
  MapPrivate::NodeBase::unlink(hdr(), n);
  destroy(static_cast<Node*>(n));
  count_--;
  return true;
}

void BencDict::clear() {
  // Post-order without recursion: each node goes once both its sides are gone.
  MapPrivate::NodeBase* n = root();
  while (n) {
    if (n->left) {
      n = n->left;
      continue;
    }
    if (n->right) {
      n = n->right;
      continue;
    }
    MapPrivate::NodeBase* parent = n->parent;
    // Clearing the parent's link lets the walk, once back at the parent, take the other side next
    // or delete the parent itself. For a root with two leaves, it deletes the left leaf, then the
    // right leaf, then the root.
    if (parent != hdr()) {
      if (parent->left == n)
        parent->left = nullptr;
      else
        parent->right = nullptr;
    }
    destroy(static_cast<Node*>(n));
    // Reaching the header means the root was the last node.
    n = parent == hdr() ? nullptr : parent;
  }
  header_.left = nullptr;
  count_ = 0;
}

// ---------------------------------------------------------------------------

char* BencodedDict::serialize(size_t* length) const {
  // A value that is not a dict is reported but serialized anyway.
  if (type() != BENC_DICT) assert_failed(__FILE__, __LINE__);
  return BencEntity::serialize(length);
}

// ---------------------------------------------------------------------------
// BencInplaceBuffer

BencInplaceBuffer::BencInplaceBuffer(const void* bytes, size_t n) {
  // The copy always has a NUL after its n bytes; n = 0 gives a one-byte buffer holding only the
  // NUL.
  data_ = static_cast<char*>(malloc(n + 1));
  if (!data_) abort();  // out of memory: nothing sensible can go on
  if (n) memcpy(data_, bytes, n);
  data_[n] = 0;
  size_ = n;
}

BencInplaceBuffer::BencInplaceBuffer(Vector<char>&& bytes) {
  int64_t n = bytes.size() > 0 ? bytes.size() : 0;
  // The vector's storage is taken over rather than copied, and grown by one byte first when that
  // is needed to fit the NUL.
  if (bytes.capacity < static_cast<uint64_t>(n) + 1) bytes.set_capacity(static_cast<uint64_t>(n) + 1);
  data_ = bytes.detach();
  data_[n] = 0;
  size_ = static_cast<size_t>(n);
}

BencInplaceBuffer& BencInplaceBuffer::operator=(BencInplaceBuffer&& o) noexcept {
  // Self-assignment does nothing; otherwise the old buffer is freed and o is left empty.
  if (this != &o) {
    ::free(data_);
    data_ = o.data_;
    size_ = o.size_;
    o.data_ = nullptr;
    o.size_ = 0;
  }
  return *this;
}

BencInplaceBuffer::~BencInplaceBuffer() { ::free(data_); }
