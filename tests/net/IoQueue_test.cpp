// The chained byte queue: how writes are cut into buffers, reading in place
// and across buffers, lines, and the insertion point of the send queue.
#include "net/IoQueue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/qvlog.h"
#include "net/network.h"

namespace {

std::vector<uint32_t> buffer_sizes(const IoQueue& q) {
  std::vector<uint32_t> v;
  for (IoBuffer* b = q.head(); b; b = b->next) v.push_back(b->unread());
  return v;
}

std::string contents(const IoQueue& q) {
  std::string s(q.size(), '\0');
  q.peek(&s[0], s.size());
  return s;
}

void keep_buffer(IoBuffer*) {}

}  // namespace

TEST(IoQueue, WritesAreCutIntoChunksOrOneBufferWhenLong) {
  NetworkLock lock;
  iobuf_trim_pool();
  struct Case {
    size_t length;
    std::vector<uint32_t> buffers;
  };
  const Case cases[] = {
      {6000, {6000}},
      {3000, {1500, 1500}},
      {5000, {1500, 1500, 1500, 500}},
      {1, {1}},
  };
  // With the pool empty, and with small buffers cached (release builds keep
  // them): a long write is not cut into cached ones.
  for (bool cached : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.length << (cached ? " cached" : ""));
      iobuf_trim_pool();
      if (cached) iobuf_give(iobuf_take(kIoChunk));
      IoQueue q;
      std::string data(c.length, 'x');
      q.append(data.data(), data.size());
      EXPECT_EQ(buffer_sizes(q), c.buffers);
      EXPECT_EQ(q.size(), c.length);
    }
  }
  iobuf_trim_pool();
}

TEST(IoQueue, ReadingInPlaceAcrossBuffersAndByLine) {
  NetworkLock lock;
  IoQueue q;
  q.append("abc\r\nd", 6);
  size_t len = 0;
  const char* line = q.read_line(&len);
  ASSERT_TRUE(line);
  EXPECT_STREQ(line, "abc");
  EXPECT_EQ(len, 3u);
  EXPECT_EQ(contents(q), "d");
  EXPECT_EQ(q.read_line(&len), nullptr);  // no line feed: nothing consumed
  EXPECT_EQ(q.size(), 1u);

  // Bytes spread over two buffers are gathered; a read never runs past the
  // queue.
  std::string big(1500, 'y');
  q.append(big.data(), big.size());
  EXPECT_TRUE(q.starts_with_nocase("DY"));
  EXPECT_FALSE(q.starts_with_nocase(std::string(1600, 'd').c_str()));
  const uint8_t* p = q.read_bytes(3);
  ASSERT_TRUE(p);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), 3), "dyy");
  EXPECT_EQ(q.size(), 1498u);
  uint64_t reported = assert_failed_count();
  EXPECT_EQ(q.read_bytes(1499), nullptr);
  EXPECT_EQ(assert_failed_count(), reported + 1);
  q.consume(1498);
  EXPECT_TRUE(q.empty());
}

TEST(IoQueue, DataQueuedLastStaysBehindLaterOrdinaryData) {
  NetworkLock lock;
  IoQueue q;
  static uint8_t piece[] = {'P', 'P'};
  q.append("a", 1);
  q.append_buffer(iobuf_wrap(piece, 2, keep_buffer, nullptr), true);
  q.append("b", 1);
  uint8_t* heap = new uint8_t[1]{'c'};
  q.append_buffer(iobuf_wrap(
                      heap, 1, [](IoBuffer* b) { delete[] b->data; }, nullptr),
                  false);
  EXPECT_EQ(contents(q), "abcPP");

  // Once the front has partly left, ordinary data never goes before it.
  IoQueue r;
  r.append_buffer(iobuf_wrap(piece, 2, keep_buffer, nullptr), true);
  r.consume(1);
  r.append("x", 1);
  EXPECT_EQ(contents(r), "Px");
}
