// Tests of folder journals: file names and header, lines in the journal and
// in the main log, re-opening, rotation into archives and their removal
// after 30 days.
#include "files/FolderJournal.h"

#include <gtest/gtest.h>

#include "foundation/Clock.h"
#include "tests/foundation/log_test_support.h"

namespace {

// Counts every match, overlapping ones included, since each search restarts one byte past the
// previous hit: count_of("aaa", "aa") is 2.
int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
  return n;
}

// Fixes the wall clock at kStart, sets a peer id of bytes 0 to 19 and opens the main log
// "sync.log" in the test folder. TearDown resets the peer id before the base teardown.
class FolderJournalTest : public LogTest {
 protected:
  void SetUp() override {
    LogTest::SetUp();
    // The journal file's name carries the clock's seconds when it is opened, so every journal name
    // here is derived from kStart.
    clock.set_wall_seconds(kStart);
    uint8_t id[20];
    // These bytes are what the header prints as "000102030405060708090A0B0C0D0E0F10111213".
    for (int i = 0; i < 20; i++) id[i] = static_cast<uint8_t>(i);
    foundation_settings::set_peer_id(id);
    ASSERT_TRUE(log_open(dir.path().c_str(), "sync.log"));
  }
  void TearDown() override {
    uint8_t zero[20] = {};
    foundation_settings::set_peer_id(zero);
    LogTest::TearDown();
  }
  // The journal of folder 42 opened at `seconds`, such as "42.1750000000.journal".
  std::string journal(int64_t seconds) { return dir.file("42." + std::to_string(seconds) + ".journal"); }

  static constexpr int64_t kStart = 1750000000;
  FakeClock clock;
};

TEST_F(FolderJournalTest, JournalFileHeaderAndLines) {
  // Under this mask, journal lines also reach sync.log, prefixed with "JOURNAL[1234]" from Open's
  // second argument.
  DebugOptions::get()->set_log_mask(0x8000);
  FolderJournal j;
  j.Open(42, 0x1234);
  j.Write("Added file \"%s\"", "docs/a.txt");
  std::string text = read_file(journal(kStart));
  // rfind at position 0 is a prefix test: the file begins with the UTF-8 byte order mark, then the
  // peer id line, then the platform line.
  EXPECT_EQ(text.rfind("\xEF\xBB\xBF"
                       "My PeerID: 000102030405060708090A0B0C0D0E0F10111213\nplatform: ",
                       0),
            0u)
      << text;
  // The version line is followed directly by the first timestamped line, which opens with '['.
  EXPECT_NE(text.find("\nversion: 2.3.7.451\n["), std::string::npos);
  EXPECT_EQ(count_of(text, "] Added file \"docs/a.txt\"\n"), 1);
  EXPECT_EQ(count_of(read_file(dir.file("sync.log")), "JOURNAL[1234]: Added file \"docs/a.txt\""), 1);

  // Journaling off: the main log still gets the line, the journal does not.
  foundation_settings::set_enable_journaling(false);
  j.Write("Removed file %s", "b.txt");
  EXPECT_EQ(count_of(read_file(journal(kStart)), "b.txt"), 0);
  EXPECT_EQ(count_of(read_file(dir.file("sync.log")), "JOURNAL[1234]: Removed file b.txt"), 1);

  // Under the default log mask the journal lines stay out of the main log.
  foundation_settings::set_enable_journaling(true);
  DebugOptions::get()->set_verbose(false);
  j.Write("Renamed %s", "c.txt");
  EXPECT_EQ(count_of(read_file(journal(kStart)), "Renamed c.txt"), 1);
  EXPECT_EQ(count_of(read_file(dir.file("sync.log")), "Renamed c.txt"), 0);
}

TEST_F(FolderJournalTest, ReopeningAppendsWithoutASecondHeader) {
  {
    FolderJournal j;
    j.Open(42, 1);
    j.Write("first run");
  }
  // An hour later the journal is still named by its first opening time, so no file for kStart +
  // 3600 appears.
  clock.advance_seconds(3600);
  FolderJournal j;
  j.Open(42, 1);
  j.Write("second run");
  EXPECT_FALSE(file_exists(journal(kStart + 3600)));
  std::string text = read_file(journal(kStart));
  EXPECT_EQ(count_of(text, "My PeerID"), 1);
  EXPECT_EQ(count_of(text, "first run"), 1);
  EXPECT_EQ(count_of(text, "second run"), 1);
}

TEST_F(FolderJournalTest, WritingBeforeOpenIsRefused) {
  FolderJournal j;
  // A write before Open counts one failed assertion and reaches neither file.
  uint64_t asserts = assert_failed_count();
  j.Write("nowhere");
  EXPECT_EQ(assert_failed_count(), asserts + 1);
  EXPECT_EQ(count_of(read_file(dir.file("sync.log")), "nowhere"), 0);
}

TEST_F(FolderJournalTest, RotationStartsANewJournalAndArchivesTheOld) {
  // A 1 MB limit with lines of over 200 bytes rotates after a few thousand writes. The loop below
  // stops at 20000 in case rotation never happens.
  foundation_settings::set_log_size_mb(1);
  FolderJournal j;
  j.Open(42, 7);
  // Archives of this folder: one older than 30 days, one younger; another
  // folder's archive is never touched.
  const std::string old_archive = dir.file("42." + std::to_string(kStart - 31 * 86400) + ".journal.zip");
  const std::string young_archive = dir.file("42." + std::to_string(kStart - 29 * 86400) + ".journal.zip");
  const std::string other_folder = dir.file("7." + std::to_string(kStart - 31 * 86400) + ".journal.zip");
  for (const std::string& p : {old_archive, young_archive, other_folder}) write_file(p, "z");

  // Moving the clock ensures the journal made by rotation is named kStart + 10, apart from the one
  // being archived.
  clock.advance_seconds(10);
  const std::string filler(200, 'j');
  int n = 0;
  while (file_exists(journal(kStart)) && n < 20000) j.Write("entry %05d %s", n++, filler.c_str());
  // Archiving and old-archive removal run on their own threads, so the checks wait for them.
  log_wait_archivers();

  EXPECT_FALSE(file_exists(old_archive));
  EXPECT_TRUE(file_exists(young_archive));
  EXPECT_TRUE(file_exists(other_folder));
  const std::string archive = journal(kStart) + ".zip";
  ASSERT_TRUE(file_exists(archive));
  int status = 0;
  std::string listing = run_command("unzip -l " + archive, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(count_of(listing, " 42." + std::to_string(kStart) + ".journal\n"), 1) << listing;
  std::string archived = run_command("unzip -p " + archive, &status);
  j.Write("entry %05d after the rotation", n++);
  std::string current = read_file(journal(kStart + 10));
  EXPECT_EQ(current.rfind("\xEF\xBB\xBFMy PeerID: ", 0), 0u);
  // Each write, the one after rotation included, appears exactly once across the archived and
  // current journals, so the sum equals n.
  EXPECT_EQ(count_of(archived, "] entry ") + count_of(current, "] entry "), n);
}

// The id is the last two bytes read high byte first: {0x12, 0x34} gives 0x1234, and the three
// bytes from id + 16 end in 9, 0x12, giving 0x0912.
TEST(FolderLogId, LastTwoBytesOfTheFolderIdentifier) {
  const uint8_t id[20] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 0x12, 0x34};
  EXPECT_EQ(get_folder_log_id(id, sizeof id), 0x1234);
  EXPECT_EQ(string_fmt("JOURNAL[%04X]: ", get_folder_log_id(id + 16, 3)), "JOURNAL[0912]: ");
}

}  // namespace
