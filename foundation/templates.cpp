// Out-of-line parts of the containers: Vector growth and element moves, the
// AVL tree algorithms of Map, and the per-thread scratch block.
#include "foundation/templates.h"

#include <algorithm>
#include <vector>

#include "foundation/strfmt.h"

// ---------------------------------------------------------------------------
// Vector

void VectorBase::set_capacity(uint64_t n, size_t e) {
  // A request for zero capacity frees the storage and also resets count.
  if (n == 0) {
    free_storage();
    return;
  }
  // Any nonzero capacity is raised to at least 16; realloc keeps the existing bytes.
  n = std::max<uint64_t>(n, 16);
  void* p = realloc(data, n * e);
  if (!p) abort();  // out of memory: nothing sensible can go on
  data = p;
  capacity = n;
}

void VectorBase::grow_for(int64_t extra, size_t e) {
  uint64_t need = static_cast<uint64_t>(count) + static_cast<uint64_t>(extra);
  // Capacity doubles unless the request needs more. With capacity 16 and count 16, one extra
  // element gives 32, while forty extra give 56.
  if (need > capacity) set_capacity(std::max<uint64_t>(2 * capacity, need), e);
}

void VectorBase::append(const void* src, int64_t n, size_t e) {
  if (n < 0 || count < 0) {
    assert_failed(__FILE__, __LINE__);
    return;
  }
  // Returning before any growth keeps an empty vector unallocated when nothing is appended.
  if (n == 0) return;
  grow_for(n, e);
  memcpy(static_cast<char*>(data) + count * e, src, n * e);
  count += n;
}

void* VectorBase::append_new(size_t e) {
  if (static_cast<uint64_t>(count) >= capacity) set_capacity(std::max<uint64_t>(2 * capacity, 16), e);
  // The returned slot is uninitialised, and count already includes it.
  return static_cast<char*>(data) + (count++) * e;
}

void* VectorBase::append_uninit(int64_t n, size_t e) {
  if (n < 0 || count < 0) {
    assert_failed(__FILE__, __LINE__);
    n = 0;
  }
  grow_for(n, e);
  // grow_for does nothing for n == 0, so an empty vector is allocated here in order to hand back a
  // non-null pointer.
  if (!data) set_capacity(16, e);
  void* first = static_cast<char*>(data) + count * e;
  count += n;
  return first;
}

void* VectorBase::insert_at(int64_t i, size_t e) {
  if (i < 0 || i > count) {
    assert_failed(__FILE__, __LINE__);
    i = std::clamp<int64_t>(i, 0, count);
  }
  // base is read only after append_new, because append_new may move the storage. count now
  // includes the new slot, so count - 1 - i elements shift up by one. With count 3 and i 1, two
  // elements move, and slot 1 still holds a copy of the old element 1.
  append_new(e);
  char* base = static_cast<char*>(data);
  memmove(base + (i + 1) * e, base + i * e, (count - 1 - i) * e);
  return base + i * e;
}

void VectorBase::erase_at(int64_t i, size_t e) {
  if (i < 0 || i >= count) {
    assert_failed(__FILE__, __LINE__);
    return;
  }
  char* base = static_cast<char*>(data);
  count--;
  // The last element is moved into the hole, so order is not kept: erasing index 1 of a b c d
  // gives a d c.
  if (i != count) memcpy(base + i * e, base + count * e, e);
}

void VectorBase::erase_range(int64_t i, int64_t n, size_t e) {
  if (i < 0 || n < 0 || i + n > count) {
    assert_failed(__FILE__, __LINE__);
    return;
  }
  if (n == 0) return;
  char* base = static_cast<char*>(data);
  // Unlike erase_at, this shifts the tail down, so order is kept.
  memmove(base + i * e, base + (i + n) * e, (count - i - n) * e);
  count -= n;
}

void VectorBase::pop_back() {
  if (count <= 0) {
    assert_failed(__FILE__, __LINE__);
    return;
  }
  count--;
}

void* VectorBase::at(int64_t i, size_t e) const {
  // Slot 0 of an unallocated vector yields null instead of a report.
  if (i == 0 && !data) return nullptr;
  // The check is against capacity, not count, so allocated slots beyond the used ones are
  // accepted.
  if (i >= 0 && static_cast<uint64_t>(i) < capacity) return static_cast<char*>(data) + i * e;
  assert_failed(__FILE__, __LINE__);
  // A zeroed slot that belongs to nobody: the caller reads zeros and its
  // writes land here instead of beyond the storage.
  static thread_local std::vector<unsigned char> scratch;
  // There is one scratch block per thread, and it is zeroed again on every out-of-range call. A
  // pointer from an earlier bad call therefore sees its contents reset.
  scratch.assign(std::max<size_t>(e, 1), 0);
  return scratch.data();
}

void VectorBase::free_storage() {
  ::free(data);
  data = nullptr;
  capacity = 0;
  count = 0;
}

// The caller takes over the malloc'ed block and frees it with free(). The vector is left empty and
// can be reused.
void* VectorBase::detach(int64_t* out_count) {
  void* p = data;
  if (out_count) *out_count = count;
  data = nullptr;
  capacity = 0;
  count = 0;
  return p;
}

void VectorBase::attach(void* buffer, uint64_t bytes, size_t e) {
  data = buffer;
  // The vector takes ownership of the buffer. Bytes that do not fill a whole element are ignored,
  // and every whole element counts as in use.
  capacity = bytes / e;
  count = static_cast<int64_t>(bytes / e);
  qv_assert(count >= 0);
}

void VectorBase::assign(const VectorBase& other, size_t e) {
  if (other.count < 0) {
    assert_failed(__FILE__, __LINE__);
    return;
  }
  if (other.capacity == 0 || !other.data) {
    free_storage();
    return;
  }
  // Storage is replaced only when the capacities differ. malloc is used rather than realloc
  // because the old contents are overwritten anyway. Copying the other's capacity keeps the rule
  // that capacity is 0 or at least 16.
  if (capacity != other.capacity) {
    ::free(data);
    data = malloc(other.capacity * e);
    if (!data) abort();
    capacity = other.capacity;
  }
  memcpy(data, other.data, other.count * e);
  count = other.count;
}

void* VectorBase::queue_push(int64_t* head, size_t e) {
  if (static_cast<uint64_t>(count) >= capacity) set_capacity(std::max<uint64_t>(2 * capacity, 16), e);
  char* base = static_cast<char*>(data);
  // Elements live in [head, head + count). When the next slot would fall past the end, the block
  // slides toward the front to head / 2. With capacity 16, head 10 and count 6, the elements move
  // to 5..10 and the new slot is 11.
  if (static_cast<uint64_t>(*head + count) >= capacity) {
    int64_t to = *head / 2;
    memmove(base + to * e, base + *head * e, count * e);
    *head = to;
  }
  if (static_cast<uint64_t>(*head + count) >= capacity) {
    // Cannot happen after the growth above unless head was corrupt.
    assert_failed(__FILE__, __LINE__);
    memmove(base, base + *head * e, count * e);
    *head = 0;
  }
  void* slot = base + (*head + count) * e;
  count++;
  return slot;
}

void free_string_vector(Vector<char*>& v) {
  // Each string is freed before the storage, because the storage only holds the pointers.
  for (char* s : v) free(s);
  v.free();
}

// ---------------------------------------------------------------------------
// CharBuffer

void CharBuffer::append_fmtv(const char* fmt, FmtArgs args) {
  // The text is formatted on the stack first, so the buffer grows at most once for it.
  char buf[32768];
  int n = vformat_buf(buf, sizeof buf, fmt, args);
  append(buf, n);
}

char* CharBuffer::take_cstr() {
  // The counted NUL travels with the block. The buffer is left empty, and the caller frees the
  // result.
  append_char('\0');
  return detach();
}

char* CharBuffer::take_text() {
  *append_new() = '\0';
  // The NUL stays in the storage but outside count, so the next append overwrites it. The returned
  // pointer lasts until the storage moves or is freed.
  count--;
  return static_cast<char*>(data);
}

// ---------------------------------------------------------------------------
// Map: AVL algorithms

namespace MapPrivate {

NodeBase::~NodeBase() {
  // Deletion is recursive, so deleting a node deletes its whole subtree. A node removed on its own
  // must have its links cleared first, as erase_node does.
  delete left;
  delete right;
}

// An empty side counts 0 and a leaf counts 1. A leaf's height is therefore 0, and a node with one
// leaf child has height 1.
static int32_t side(const NodeBase* child) { return child ? child->height + 1 : 0; }

static void update_height(NodeBase* n) { n->height = std::max(side(n->left), side(n->right)); }

// The left child l becomes the subtree's root, and l's right subtree moves under n; the caller
// sets l's parent. n's height is updated before l's because l now sits above n.
static NodeBase* rotate_right(NodeBase* n) {
  NodeBase* l = n->left;
  n->left = l->right;
  if (n->left) n->left->parent = n;
  l->right = n;
  n->parent = l;
  update_height(n);
  update_height(l);
  return l;
}

static NodeBase* rotate_left(NodeBase* n) {
  NodeBase* r = n->right;
  n->right = r->left;
  if (n->right) n->right->parent = n;
  r->left = n;
  n->parent = r;
  update_height(n);
  update_height(r);
  return r;
}

// Rebalances the subtree at n when its sides differ by more than one.
static NodeBase* balance(NodeBase* n) {
  update_height(n);
  int32_t diff = side(n->left) - side(n->right);
  if (diff > 1) {
    // When the taller child leans inward, it is first rotated the other way so that one rotation
    // of n then balances. For example, a left child that has only a right child X is rotated left,
    // and then n is rotated right, leaving X on top.
    if (side(n->left->right) > side(n->left->left)) {
      n->left = rotate_left(n->left);
      n->left->parent = n;
    }
    return rotate_right(n);
  }
  if (diff < -1) {
    if (side(n->right->left) > side(n->right->right)) {
      n->right = rotate_right(n->right);
      n->right->parent = n;
    }
    return rotate_left(n);
  }
  return n;
}

static NodeBase* insert_rec(NodeBase* node, NodeBase* fresh) {
  if (node->less(fresh->key(), node->key())) {
    // The recursion follows the search path. The subtree root it returns may be a rotated node, so
    // that root's parent is set again here.
    NodeBase* sub = node->left ? insert_rec(node->left, fresh) : fresh;
    node->left = sub;
    sub->parent = node;
  } else if (node->less(node->key(), fresh->key())) {
    NodeBase* sub = node->right ? insert_rec(node->right, fresh) : fresh;
    node->right = sub;
    sub->parent = node;
  } else {
    // Equal key: the new node takes the old one's subtrees and place.
    fresh->left = node->left;
    fresh->right = node->right;
    if (fresh->left) fresh->left->parent = fresh;
    if (fresh->right) fresh->right->parent = fresh;
    fresh->height = node->height;
    node->left = node->right = nullptr;
    delete node;
    return fresh;
  }
  // Every node on the way back up is rebalanced, so heights are corrected from the bottom up.
  return balance(node);
}

NodeBase* NodeBase::insert(NodeBase* root, NodeBase* fresh) {
  // The links are cleared so that a node handed in with stale pointers starts as a leaf.
  fresh->left = fresh->right = nullptr;
  fresh->height = 0;
  if (!root) return fresh;
  return insert_rec(root, fresh);
}

NodeBase* NodeBase::leftmost(NodeBase* n) {
  while (n->left) n = n->left;
  return n;
}

NodeBase* NodeBase::rightmost(NodeBase* n) {
  while (n->right) n = n->right;
  return n;
}

NodeBase* NodeBase::next(NodeBase* n, NodeBase* header) {
  if (n == header) return header;
  if (n->right) return leftmost(n->right);
  NodeBase* p = n->parent;
  // The walk climbs while n is a right child. Past the last element the climb reaches the header,
  // since the root's parent is the header, and the header is the end.
  while (p != header && n == p->right) {
    n = p;
    p = p->parent;
  }
  return p;
}

NodeBase* NodeBase::prev(NodeBase* n, NodeBase* header) {
  // From the end, prev gives the last element, or the header itself when the tree is empty.
  if (n == header) return header->left ? rightmost(header->left) : header;
  if (n->left) return rightmost(n->left);
  NodeBase* p = n->parent;
  while (p != header && n == p->left) {
    n = p;
    p = p->parent;
  }
  return p;
}

void NodeBase::fix_heights(NodeBase* from, NodeBase* header) {
  // Only heights are recomputed, up to the header; no rotations happen here.
  for (NodeBase* n = from; n && n != header; n = n->parent) update_height(n);
}

static void replace_child(NodeBase* parent, NodeBase* old_child, NodeBase* new_child) {
  // This also works when the parent is the header, because the root is the header's left child.
  if (parent->left == old_child)
    parent->left = new_child;
  else
    parent->right = new_child;
  if (new_child) new_child->parent = parent;
}

void NodeBase::unlink(NodeBase* header, NodeBase* node) {
  NodeBase* parent = node->parent;
  bool is_left = parent->left == node;  // the root hangs on the header's left
  NodeBase* fix_from;
  // With at most one child, that child (or null) takes the node's place, and heights are fixed
  // starting from the parent.
  if (!node->left || !node->right) {
    replace_child(parent, node, node->left ? node->left : node->right);
    fix_from = parent;
  } else {
    // Both sides: a left child is replaced by the leftmost node of its right
    // subtree, a right child by the rightmost node of its left subtree.
    NodeBase* r = is_left ? leftmost(node->right) : rightmost(node->left);
    NodeBase* rp = r->parent;
    replace_child(rp, r, is_left ? r->right : r->left);
    // When r was the node's direct child, r takes the node's place, so its own height must be
    // recomputed first. Otherwise r's old parent lost a child, so the walk starts there and passes
    // through r on the way up.
    fix_from = rp == node ? r : rp;
    r->left = node->left;
    r->right = node->right;
    if (r->left) r->left->parent = r;
    if (r->right) r->right->parent = r;
    replace_child(parent, node, r);
  }
  fix_heights(fix_from, header);
}

}  // namespace MapPrivate

// ---------------------------------------------------------------------------
// Per-thread scratch block. Heap strings it keeps are freed when the thread
// ends, so short-lived threads do not leak them.

namespace {
struct TlsHolder {
  TlsBlock block{};
  ~TlsHolder() {
    // Words 0 to 2 are freed when the thread ends.
    for (int w : {0, 1, 2}) free(block.words[w]);
  }
};
thread_local TlsHolder tls_holder;
}  // namespace

TlsBlock* tls_get_block() { return &tls_holder.block; }

char* tls_keep_string(char* s) {
  TlsBlock* b = tls_get_block();
  // The same pointer is not freed, so keeping one string twice leaves it valid. A different string
  // frees the old one, which invalidates any pointer returned earlier on this thread.
  if (b->words[0] != s) free(b->words[0]);
  b->words[0] = s;
  return s;
}

char* tls_keep_string2(char* s) {
  TlsBlock* b = tls_get_block();
  // Word 1 follows the same rule as word 0, independently of it.
  if (b->words[1] != s) free(b->words[1]);
  b->words[1] = s;
  return s;
}
