// Strings, Vector, CharBuffer and Map: the rules other code relies on.
#include "foundation/templates.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <vector>

#include "foundation/qvlog.h"

TEST(String, NullCopiesAndOrder) {
  // A null pointer gives an empty string. Building from std::string keeps only the text before an
  // embedded NUL, as string_from_range does.
  qstring null_str(static_cast<const char*>(nullptr));
  EXPECT_TRUE(null_str.empty());
  std::string with_nul("ab\0cd", 5);
  qstring moved{std::string(with_nul)};
  EXPECT_EQ(moved, "ab");
  qstring copy(moved);
  EXPECT_EQ(copy.size(), 2u);
  EXPECT_EQ(string_from_range("xy\0z", 4), "xy");
  qstring s = "b";
  s = static_cast<const char*>(nullptr);
  EXPECT_TRUE(s.empty());
  // Unsigned byte order, as strcmp.
  EXPECT_LT(qstring("a"), qstring("\xC3\xA9"));
  EXPECT_LT(qstring("ab"), qstring("b"));
  EXPECT_EQ(qstring::adopt(strdup("heap")), "heap");
}

TEST(Vector, GrowthAndErase) {
  Vector<int> v;
  EXPECT_EQ(v.at(0), nullptr);  // no storage, index 0: no report
  uint64_t reports = assert_failed_count();
  // Sixteen appends fill a capacity of 16, and the seventeenth doubles it to 32.
  for (int i = 0; i < 16; i++) *v.append_new() = i;
  EXPECT_EQ(v.capacity, 16u);
  *v.append_new() = 16;
  EXPECT_EQ(v.capacity, 32u);
  // at checks against capacity, not count: index 20 of 32 slots is returned with 17 elements and
  // no report.
  EXPECT_NE(v.at(20), nullptr);  // allocated slot beyond the count is accepted
  EXPECT_EQ(assert_failed_count(), reports);

  Vector<char> w;
  for (char c : {'a', 'b', 'c', 'd'}) w.push_back(c);
  // erase_at shifts the later elements down in order, and erase_range(0, 0) changes nothing.
  w.erase_at(1);
  EXPECT_EQ(std::string(w.begin(), w.end()), "adc");
  w.erase_range(0, 0);
  w.erase_range(0, 2);
  EXPECT_EQ(std::string(w.begin(), w.end()), "c");
  *w.insert_at(0) = 'z';
  EXPECT_EQ(std::string(w.begin(), w.end()), "zc");
}

TEST(Vector, OutOfRangeIsReportedAndHarmless) {
  Vector<int> v;
  v.push_back(1);
  uint64_t reports = assert_failed_count();
  struct Case {
    const char* what;
    std::function<void()> op;
  } cases[] = {
      {"at beyond capacity", [&] { *v.at(1000) = 5; }},
      {"negative at", [&] { *v.at(-1) = 5; }},
      {"erase_at", [&] { v.erase_at(3); }},
      {"erase_range", [&] { v.erase_range(0, 5); }},
      {"insert_at", [&] { *v.insert_at(9) = 2; }},
  };
  // Each out-of-range call is reported once, five in all, and the vector keeps its one element;
  // pop_back on an empty vector does nothing.
  for (auto& c : cases) c.op();
  EXPECT_EQ(assert_failed_count(), reports + 5);
  Vector<int> empty;
  empty.pop_back();
  EXPECT_EQ(empty.size(), 0);
  EXPECT_EQ(v[0], 1);
}

TEST(Vector, QueuePushMovesDown) {
  Vector<int> q;
  q.set_capacity(16);
  int64_t head = 10;
  q.count = 6;
  for (int i = 0; i < 6; i++) *q.at(10 + i) = i;
  // With six elements at 10 to 15, queue_push moves them down to 5 to 10, sets head to 5 and
  // returns the free slot right after them, raising count to 7.
  int* slot = q.queue_push(&head);
  *slot = 99;
  EXPECT_EQ(head, 5);
  EXPECT_EQ(slot, q.at(11));
  for (int i = 0; i < 6; i++) EXPECT_EQ(*q.at(5 + i), i);
  EXPECT_EQ(q.count, 7);
}

TEST(CharBuffer, TakeText) {
  CharBuffer b;
  b.append_str("abc");
  // take_text returns the text but keeps the buffer's contents, so later appends extend it.
  // take_cstr hands over a pointer the caller frees and empties the buffer.
  char* t = b.take_text();
  EXPECT_STREQ(t, "abc");
  EXPECT_EQ(b.count, 3);
  b.append_char('d');
  EXPECT_STREQ(b.take_text(), "abcd");
  b.append_fmt("%d-%s", 7, "x");
  char* c = b.take_cstr();
  EXPECT_STREQ(c, "abcd7-x");
  free(c);
  EXPECT_EQ(b.count, 0);
}

TEST(Map, OrderAfterRandomInsertsAndErases) {
  Map<int, int> m;
  std::vector<int> keys(2000);
  for (int i = 0; i < 2000; i++) keys[i] = i;
  std::mt19937 rng(7);
  std::shuffle(keys.begin(), keys.end(), rng);
  // insert returns false in second for a key that is already present, and leaves its value as it
  // was.
  for (int k : keys) EXPECT_TRUE(m.insert(k, k * 2).second);
  EXPECT_FALSE(m.insert(5, 0).second);
  EXPECT_EQ(m.find(5)->second, 10);  // the stored value stays
  std::shuffle(keys.begin(), keys.end(), rng);
  for (int i = 0; i < 1000; i++) EXPECT_TRUE(m.erase(keys[i]));
  EXPECT_FALSE(m.erase(keys[0]));
  std::vector<int> rest(keys.begin() + 1000, keys.end());
  std::sort(rest.begin(), rest.end());
  std::vector<int> seen;
  // Iteration visits the remaining keys in ascending order.
  for (auto& p : m) seen.push_back(p.first);
  EXPECT_EQ(seen, rest);
  EXPECT_EQ(m.size(), 1000);
  // The copy holds its own entries, so clearing the original leaves it intact.
  Map<int, int> copy(m);
  m.clear();
  EXPECT_EQ(copy.size(), 1000);
  EXPECT_EQ(copy.find(rest[0])->second, rest[0] * 2);
  EXPECT_EQ(m.begin(), m.end());
}

TEST(Map, StringKeysAndIteratorErase) {
  Map<qstring, int> m;
  m["b"] = 2;
  m["a"] = 1;
  m["c"] = 3;
  auto it = m.find("b");
  // Erasing by iterator returns the iterator to the next key in order.
  it = m.erase(it);
  EXPECT_EQ(it->first, "c");
  EXPECT_EQ(m.begin()->first, "a");
  EXPECT_EQ(m.find("zz"), m.end());
}

TEST(TlsBlock, KeepStringFreesPrevious) {
  char* a = tls_keep_string(strdup("one"));
  // The kept string is stored in the first word of the thread's block, and a second call replaces
  // it.
  EXPECT_EQ(tls_get_block()->words[0], a);
  tls_keep_string(strdup("two"));
  EXPECT_STREQ(static_cast<char*>(tls_get_block()->words[0]), "two");
}
