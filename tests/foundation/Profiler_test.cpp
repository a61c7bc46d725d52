// The profiler's recording side: samples only while profiling is on, kept
// only while a writer has the queue open, and the line each sample becomes.
#include "foundation/Profiler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/foundation/profiler_support.h"

namespace {

TEST(ProfilerSampleTest, NothingIsTakenWhileOff) {
  Profiler::SetEnabled(false);
  ProfilerSample s = Profiler::BeginSample(kProfileFileRead);
  EXPECT_FALSE(s);
  Profiler::EndSample(s, 5);  // an empty handle is fine
  ProfilerSample t = Profiler::BeginSample(kProfileZrtStats, "x", 1);
  EXPECT_FALSE(t);
}

TEST(ProfilerSampleTest, QueuedOnlyWhileTheWriterHasTheQueueOpen) {
  Profiler::SetEnabled(true);
  ProfilerSample early = Profiler::BeginSample(kProfileDiskJob);
  Profiler::EndSample(early, 1);  // no writer: dropped
  Profiler::OpenQueue();
  ProfilerSample kept = Profiler::BeginSample(kProfileZrtStats, "zrt", 3);
  Profiler::EndSample(kept, 2);
  EXPECT_FALSE(kept);  // the handle is emptied
  std::vector<ProfilerMessagePtr> taken = Profiler::TakeQueue();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0]->value, 2u);
  EXPECT_EQ(taken[0]->category, kProfileZrtStats);
  EXPECT_LE(taken[0]->start, taken[0]->end);
  EXPECT_TRUE(Profiler::TakeQueue().empty());
  Profiler::CloseQueue();
  ProfilerSample late = Profiler::BeginSample(kProfileDiskJob);
  Profiler::EndSample(late, 3);
  Profiler::OpenQueue();
  EXPECT_TRUE(Profiler::TakeQueue().empty());
  Profiler::CloseQueue();
  Profiler::SetEnabled(false);
}

TEST(ProfilerMessageTest, FormatsPlainAndTextLines) {
  char buf[128];
  EXPECT_EQ(std::string(buf, sample(1, 2, 3, 6)->Format(buf, sizeof buf)), "1 2 3 6\r\n");
  EXPECT_EQ(std::string(buf, sample(10, 20, 30, -1)->Format(buf, sizeof buf)), "10 20 30 -1\r\n");
  EXPECT_EQ(std::string(buf, sample(1, 2, 3, 21, "a b")->Format(buf, sizeof buf)), "1 2 3 21 a b\r\n");
  // A text line that does not fit whole is left out; a plain one is cut.
  EXPECT_EQ(sample(1, 2, 3, 21, "abcdef")->Format(buf, 12), 0u);
  EXPECT_EQ(sample(1, 2, 3, 21, "abcdef")->Format(buf, 16), 0u);
  EXPECT_EQ(sample(1, 2, 3, 21, "abcdef")->Format(buf, 17), 17u);
  EXPECT_EQ(sample(100, 200, 300, 6)->Format(buf, 5), 4u);
  EXPECT_EQ(sample(1, 2, 3, 6)->Format(buf, 0), 0u);
}

}  // namespace
