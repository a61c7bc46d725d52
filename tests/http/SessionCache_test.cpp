// "webcache.dat": records read from a written file and written back (only
// the ones with data and the encrypting mark, within their life, under a
// valid name; secrets only at their length), the file's mode, and a
// damaged file that is kept aside as ".bad" while the cache starts empty.
#include "http/SessionCache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/Clock.h"
#include "foundation/FileUtil.h"
#include "foundation/bencoding.h"
#include "http/WebUISession.h"
#include "tests/common/temp_dir.h"

namespace {

struct Element {
  const char* guid;
  int64_t encrypting;  // -1: no key
  const char* data;    // null: no key
  int64_t age;         // seconds before now of "created"
};

std::string file_of(const std::vector<Element>& elements, int64_t now) {
  BencEntity file;
  file.init_dict();
  file.set_int("version", 0);
  file.set_int64("saved", now);
  BencEntity* list = file.set_list("sessions");
  for (const Element& e : elements) {
    BencEntity* d = list->list_append_dict();
    d->set_string("guid", e.guid);
    if (e.encrypting >= 0) d->set_int64("encrypting", e.encrypting);
    if (e.data) d->set_string("data", e.data);
    d->set_int64("created", now - e.age);
    d->set_int64("last_updated", now - e.age + 5);
    d->set_string("peer_ip", "\x0a\x00\x00\x01", 4);
    d->set_string("user_agent", "browser \"x\"");
    d->set_string("global_key", "01234567890123456789", 20);
    d->set_string("connection_salt", "short", 5);  // damaged: not kept
  }
  CharBuffer out;
  file.serialize_to(out);
  return std::string(out.begin(), static_cast<size_t>(out.size()));
}

void write_file(const std::string& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_TRUE(f);
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

WebUIGuid name(const char* text) {
  WebUIGuid g;
  g.parse(text);
  return g;
}

bool is_10_0_0_1(const SockAddr& a) { return memcmp(a.addr, SockAddr::parse("10.0.0.1").addr, 16) == 0; }

}  // namespace

TEST(SessionCache, OnlyValidRecordsAreReadAndWrittenBack) {
  FakeClock clock;
  TempDir dir;
  const std::string path = dir / "webcache.dat";
  const int64_t now = seconds_clock();
  const int64_t life = SessionCache::kRecordLife;
  write_file(path, file_of(
                       {
                           {"aaaaaaaaaaaaaaaaaaaa", 1, "d1", 10},
                           {"bbbbbbbbbbbbbbbbbbbb", 0, "d2", 10},        // not encrypting
                           {"cccccccccccccccccccc", -1, "d3", 10},       // no mark
                           {"dddddddddddddddddddd", 1, nullptr, 10},     // no data
                           {"eeeeeeeeeeeeeeeeeee!", 1, "d5", 10},        // not a name
                           {"ffffffffffffffffffff", 1, "d6", life - 1},  // the last second of its life
                           {"gggggggggggggggggggg", 1, "d7", life},      // too old
                           {"hhhhhhhhhhhhhhhhhhhh", 1, "d8", -1},        // made in the future
                       },
                       now));
  SessionCache cache(path.c_str());
  cache.Load();
  EXPECT_EQ(cache.size(), 2u);
  const SessionRecord* r = cache.Find(name("aaaaaaaaaaaaaaaaaaaa"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->data, "d1");
  EXPECT_TRUE(r->encrypting);
  EXPECT_EQ(r->created, now - 10);
  EXPECT_EQ(r->last_updated, now - 5);
  EXPECT_EQ(std::string(r->texts[2]), "browser \"x\"");
  EXPECT_TRUE(r->has_global_key);
  EXPECT_FALSE(r->has_connection_salt);
  EXPECT_TRUE(is_10_0_0_1(r->peer));
  EXPECT_TRUE(cache.Find(name("ffffffffffffffffffff")));

  // Written back and read again: the same records, in a file only its
  // owner can read.
  ASSERT_TRUE(cache.Save());
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  SessionCache again(path.c_str());
  again.Load();
  EXPECT_EQ(again.size(), 2u);
  const SessionRecord* back = again.Find(name("aaaaaaaaaaaaaaaaaaaa"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->data, "d1");
  EXPECT_EQ(std::string(back->texts[2]), "browser \"x\"");
  EXPECT_EQ(memcmp(back->global_key, "01234567890123456789", 20), 0);
  EXPECT_TRUE(is_10_0_0_1(back->peer));
  // A second later the last one has passed its life and is left out.
  clock.advance_seconds(1);
  ASSERT_TRUE(again.Save());
  SessionCache third(path.c_str());
  third.Load();
  EXPECT_EQ(third.size(), 1u);
}

TEST(SessionCache, RecordsOfSessionsStayOutOfTheFile) {
  FakeClock clock;
  TempDir dir;
  const std::string path = dir / "webcache.dat";
  SessionCache cache(path.c_str());
  WebUISession* s = nullptr;
  {
    WebUISession session(name("aaaaaaaaaaaaaaaaaaaa"));
    session.flags = WebUISession::kStaySignedIn;
    cache.StoreSession(session);
  }
  EXPECT_EQ(cache.size(), 1u);
  s = cache.RestoreSession(name("aaaaaaaaaaaaaaaaaaaa"));
  ASSERT_TRUE(s);
  delete s;
  ASSERT_TRUE(cache.Save());
  SessionCache again(path.c_str());
  again.Load();
  EXPECT_EQ(again.size(), 0u);
}

TEST(SessionCache, ADamagedFileIsKeptAsideAndTheCacheStartsEmpty) {
  TempDir dir;
  const std::string path = dir / "webcache.dat";
  for (const char* damaged : {"d8:sessionsl", "not bencode at all", "li1ee"}) {
    SCOPED_TRACE(damaged);
    write_file(path, damaged);
    SessionCache cache(path.c_str());
    cache.Load();
    EXPECT_EQ(cache.size(), 0u);
    bool kept = false;
    for (const std::string& n : dir.names())
      if (n.find(".bad") != std::string::npos) {
        kept = true;
        remove((dir / n).c_str());
      }
    EXPECT_TRUE(kept);
  }
}
