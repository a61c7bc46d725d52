// The profiler's writer: the writer thread's file with its time line and
// sample lines, buffering until 2 MiB or the stop, rotation to
// "profiler.dat.old", and the settings switch.
#include "core/ProfilerWriter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/settings.h"
#include "tests/common/file_io.h"
#include "tests/common/temp_dir.h"
#include "tests/foundation/profiler_support.h"

namespace {

// Cuts the file text at each "\r\n" and drops the separators, so "5000\r\n1 2 3 7\r\n" gives the
// two lines "5000" and "1 2 3 7". A last piece with no line end is still kept but gets "<no line
// end>" appended, so a count or comparison fails visibly: "5000\r\n1" gives "5000" and "1<no line
// end>". Empty text gives no lines at all.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find("\r\n", at);
    if (end == std::string::npos) {
      lines.push_back(text.substr(at) + "<no line end>");
      break;
    }
    lines.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

// Turns profiling on before each test and off after it, so a test that fails midway does not leave
// sampling enabled for the tests that follow.
class ProfilerEnabled : public ::testing::Test {
 protected:
  void SetUp() override { Profiler::SetEnabled(true); }
  void TearDown() override { Profiler::SetEnabled(false); }
};

// Switches the profiler through the settings text path by name, not by calling
// Profiler::SetEnabled, and leaves it off at the end.
TEST(ProfilerSampleTest, FollowsTheSetting) {
  SettingId id = Settings::FindByName("profiler_enabled");
  ASSERT_NE(id, kNoSetting);
  Settings::SetFromText(id, "true");
  EXPECT_TRUE(Profiler::IsEnabled());
  Settings::SetFromText(id, "false");
  EXPECT_FALSE(Profiler::IsEnabled());
}

TEST_F(ProfilerEnabled, WriterThreadWritesQueuedSamplesAtStop) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::string path = dir / "profiler.dat";
  ProfilerThread* p = ProfilerThread::Instance();
  p->SetPathForTest(path.c_str());

  // Ended while no writer runs: dropped, never written later.
  ProfilerSample early = Profiler::BeginSample(kProfileDiskJob);
  Profiler::EndSample(early, 111);

  // From here samples have a running writer: the scope's sample ends when the block closes, with
  // the value set inside it.
  Thread thread;
  ASSERT_TRUE(p->Start(&thread));
  {
    ProfilerScope scope(kProfileFileRead);
    scope.set_value(4096);
  }
  ProfilerSample text = Profiler::BeginSample(kProfileZrtStats, "zrt 1 2", 7);
  Profiler::EndSample(text, 3);
  // Begun while enabled but ended while disabled: the three-line count below shows this sample was
  // not written, just like `early`.
  ProfilerSample switched_off = Profiler::BeginSample(kProfileFileWrite);
  Profiler::SetEnabled(false);
  Profiler::EndSample(switched_off, 99);
  Profiler::SetEnabled(true);

  // Less than 2 MiB: nothing reaches the file before the stop.
  EXPECT_EQ(read_file(path), "");
  // Stop writes out what was buffered; the path is then reset so later tests do not write into
  // this temporary directory.
  p->Stop(&thread);
  p->SetPathForTest(nullptr);

  std::vector<std::string> lines = split_lines(read_file(path));
  // The three lines are the time line, the file-read scope sample and the text sample, in the
  // order they ended.
  ASSERT_EQ(lines.size(), 3u) << read_file(path);
  EXPECT_FALSE(lines[0].empty());
  EXPECT_EQ(lines[0].find_first_not_of("0123456789"), std::string::npos) << lines[0];

  unsigned long long start = 0, end = 0, value = 0;
  int category = 0;
  // A sample line reads start, end, value and category; the later text sample's expected fragment
  // follows the same layout, with its value 3 and then its text after the category.
  ASSERT_EQ(sscanf(lines[1].c_str(), "%llu %llu %llu %d", &start, &end, &value, &category), 4);
  EXPECT_LE(start, end);
  EXPECT_EQ(value, 4096u);
  EXPECT_EQ(category, kProfileFileRead);
  EXPECT_NE(lines[2].find(" 3 21 zrt 1 2"), std::string::npos) << lines[2];
}

TEST_F(ProfilerEnabled, WriterCanBeStartedAgainAfterAStop) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::string path = dir / "again.dat";
  ProfilerThread* p = ProfilerThread::Instance();
  p->SetPathForTest(path.c_str());
  // Each round starts and stops the writer on a fresh Thread; the count of two lines in the second
  // round shows that the file then holds only that round's time line and sample.
  for (int round = 0; round < 2; round++) {
    Thread thread;
    ASSERT_TRUE(p->Start(&thread));
    ProfilerSample s = Profiler::BeginSample(kProfileSyncTurn);
    Profiler::EndSample(s, static_cast<uint64_t>(round) + 10);
    p->Stop(&thread);
    std::vector<std::string> lines = split_lines(read_file(path));
    ASSERT_EQ(lines.size(), 2u) << "round " << round;
    EXPECT_NE(lines[1].find(" " + std::to_string(round + 10) + " 16"), std::string::npos);
  }
  p->SetPathForTest(nullptr);
}

// Each line here is "1000000 2000000 4096 6" plus "\r\n", 24 bytes, so one batch of 1000 adds
// 24000 bytes; writes go on until the first flush puts text in the file, and the million-line
// guard ends the loop if none ever does.
TEST(ProfilerWriterTest, FlushesAboveTwoMebibytes) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::string path = dir / "big.dat";
  ProfilerWriter w(path.c_str(), 1000);
  w.Open(1000);
  std::vector<ProfilerMessagePtr> batch;
  for (int i = 0; i < 1000; i++) batch.push_back(sample(1000000, 2000000, 4096, 6));
  size_t written_lines = 0;
  while (read_file(path).empty()) {
    w.Write(batch);
    written_lines += batch.size();
    ASSERT_LT(written_lines, 1000000u);
  }
  std::string text = read_file(path);
  EXPECT_GT(text.size(), ProfilerWriter::kFlushAbove);
  // The file begins with the time line given to Open.
  EXPECT_EQ(text.substr(0, 6), "1000\r\n");
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");  // whole lines only
  EXPECT_LT(w.used(), 1000u * 24);                  // what followed the flush waits
}

// Opened at 5000, the file is due at 5601 but not at 5600, so rotation needs more than 600
// seconds. Rotating writes the buffered sample into the old file first, and the new file's time
// line is the rotation time.
TEST(ProfilerWriterTest, RotatesAfter601Seconds) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::string path = dir / "profiler.dat";
  ProfilerWriter w(path.c_str(), 5000);
  w.Open(5000);
  w.Write({sample(1, 2, 3, 7)});
  w.RotateIfDue(5600);
  EXPECT_FALSE(std::ifstream(path + ".old").good());
  w.RotateIfDue(5601);
  EXPECT_EQ(read_file(path + ".old"), "5000\r\n1 2 3 7\r\n");
  // The new file waits for the next flush; it begins with its time line.
  EXPECT_EQ(read_file(path), "");
  w.Write({sample(4, 5, 6, 7)});
  w.Flush();
  EXPECT_EQ(read_file(path), "5601\r\n4 5 6 7\r\n");
  // The next rotation counts from this one.
  w.RotateIfDue(6201);
  EXPECT_EQ(read_file(path), "5601\r\n4 5 6 7\r\n");
}

// The directory does not exist, so Open fails; the 20 batches of 10000 text samples, 200000 lines,
// still leave the buffer between the flush mark and its full size.
TEST(ProfilerWriterTest, UnopenableFileKeepsABoundedBuffer) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::string path = dir / "missing-dir/profiler.dat";
  ProfilerWriter w(path.c_str(), 1);
  w.Open(1);
  EXPECT_FALSE(w.is_open());
  std::vector<ProfilerMessagePtr> batch;
  for (int i = 0; i < 10000; i++) batch.push_back(sample(1, 2, 3, 6, "some text of a sample"));
  for (int i = 0; i < 20; i++) w.Write(batch);
  EXPECT_LE(w.used(), ProfilerWriter::kBufferSize);
  EXPECT_GT(w.used(), ProfilerWriter::kFlushAbove);
  w.Rotate(700);  // nothing to move; no crash
  // A failed open leaves no file behind, even after a rotation.
  EXPECT_FALSE(std::ifstream(path).good());
}

}  // namespace
