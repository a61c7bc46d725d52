// Tests of the log: header and time stamps, lines of any length, masks, the 512-line ring and its
// readers, rotation into ZIP archives without losing lines, pruning of
// archives, secrets, assertions and the memory ring.
#include "foundation/LogClass.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "foundation/Clock.h"
#include "foundation/MemLog.h"
#include "tests/foundation/log_test_support.h"

namespace {

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
  return n;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The numbers of the "line %07d" texts, in file order.
std::vector<int> numbered(const std::string& text) {
  std::vector<int> out;
  for (const std::string& line : lines_of(text)) {
    size_t p = line.find("line ");
    if (p != std::string::npos) out.push_back(atoi(line.c_str() + p + 5));
  }
  return out;
}

// Whether `text` is `shape` where each "9" of the shape stands for a digit.
bool has_shape(const std::string& text, const std::string& shape) {
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < text.size(); i++)
    if (shape[i] == '9' ? !isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i]) return false;
  return true;
}

std::vector<std::string> collected;
bool collect(void*, const char* line) {
  collected.push_back(line ? line : "<end>");
  return true;
}

}  // namespace

TEST_P(LogModeTest, OpenWritesHeaderAndStampedLines) {
  ASSERT_TRUE(log_open(dir.path().c_str(), "sync.log"));
  log_info(0, "hello %d", 42);
  foundation_settings::set_log_date(false);
  log_info(0, "short stamp");
  log_flush();
  std::string text = read_file(dir.file("sync.log"));
  std::vector<std::string> lines = lines_of(text);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0].rfind("\xEF\xBB\xBFplatform: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "version: 2.3.7.451");
  EXPECT_TRUE(has_shape(lines[2], "[99999999 99:99:99.999] hello 42")) << lines[2];
  EXPECT_TRUE(has_shape(lines[3], "[99:99:99.999] short stamp")) << lines[3];

  // Lines of every length come whole, also past what one is formatted in first.
  for (size_t length : {size_t{1022}, size_t{1023}, size_t{1024}, size_t{5000}}) {
    const std::string body(length - 2, 'w');
    log_info(0, "<%s>", body.c_str());
    log_flush();
    EXPECT_EQ(count_of(read_file(dir.file("sync.log")), "<" + body + ">\n"), 1) << length;
  }

  // Appending to a file that has content writes no second header; an empty
  // existing file gets one.
  log_close();
  ASSERT_TRUE(log_open(dir.path().c_str(), "sync.log"));
  log_info(0, "again");
  log_flush();
  EXPECT_EQ(count_of(read_file(dir.file("sync.log")), "version: "), 1);
  write_file(dir.file("empty.log"), "");
  ASSERT_TRUE(log_open(dir.path().c_str(), "empty.log"));
  EXPECT_EQ(read_file(dir.file("empty.log")).rfind("\xEF\xBB\xBFplatform: ", 0), 0u);
}

TEST_F(LogTest, LogMaskDecidesWhatReachesTheFileAndTheMemoryRing) {
  struct Case {
    bool debug_call;
    uint32_t mask;
    uint32_t log_mask;
    bool debug_logging;
    bool written;
  };
  const Case cases[] = {
      {false, 0x2, 0x80000000, false, true},  // log_info lines are default lines
      {true, 0x2, 0x80000000, false, false},  // log_debug needs its own bit
      {true, 0x2, 0x80000000, true, true},    // ... or debug logging
      {true, 0x2, 0x2, false, true},         {true, 0x10, 0xFFFFFFEF, false, false},  // port mapping stays off
      {false, 0x0, 0x0, false, false},       {false, 0x0, 0x0, true, false},  // debug logging is for log_debug only
  };
  char ring[4096];
  mem_log_init(ring, sizeof ring);
  ASSERT_TRUE(log_open(dir.path().c_str(), "sync.log"));
  int i = 0;
  for (const Case& c : cases) {
    DebugOptions::get()->set_verbose(false);
    DebugOptions::get()->set_log_mask(c.log_mask);
    DebugLogging.store(c.debug_logging);
    std::string text = "case-" + std::to_string(i++) + "-text";
    if (c.debug_call)
      log_debug(c.mask, "%s", text.c_str());
    else
      log_info(c.mask, "%s", text.c_str());
    std::string ring_text(ring, sizeof ring);
    EXPECT_EQ(count_of(read_file(dir.file("sync.log")), text), c.written ? 1 : 0) << text;
    EXPECT_EQ(count_of(ring_text, text), c.written ? 1 : 0) << text;
  }
  log_error("an error %s", "always");
  EXPECT_EQ(count_of(read_file(dir.file("sync.log")), "an error always"), 1);
  mem_log_detach();
}

TEST_F(LogTest, SecretsAreWrittenAsStars) {
  ASSERT_TRUE(log_open(dir.path().c_str(), "sync.log"));
  qstring password = "hunter2-secret";
  const char* key = "AFOLDERKEYTHATMUSTNOTLEAK";
  log_info(0, "Settings: changed \"%s\" from \"%s\" to \"%s\"", "webui.password", LogSecret(password), LogSecret(key));
  std::string text = read_file(dir.file("sync.log"));
  EXPECT_EQ(count_of(text, "Settings: changed \"webui.password\" from \"***\" to \"***\""), 1);
  EXPECT_EQ(count_of(text, "hunter2"), 0);
  EXPECT_EQ(count_of(text, "AFOLDERKEY"), 0);
}

TEST_F(LogTest, FailedAssertionIsLoggedAndCounted) {
  ASSERT_TRUE(log_open(dir.path().c_str(), "sync.log"));
  uint64_t before = assert_failed_count();
  int line = __LINE__ + 1;
  qv_assert(1 + 1 == 3);
  EXPECT_EQ(assert_failed_count(), before + 1);
  std::string expected = "assert failed " + std::string(__FILE__) + ":" + std::to_string(line);
  EXPECT_EQ(count_of(read_file(dir.file("sync.log")), expected), 1);
}

TEST_F(LogTest, RingKeepsTheLast512LinesForItsReaders) {
  LogClass log;
  log.init("");
  for (int i = 1; i <= 513; i++) log.append(string_fmt("n%d", i).c_str());
  EXPECT_EQ(log.ring_count(), 512u);

  collected.clear();
  log.dump_ring(collect, nullptr);
  ASSERT_EQ(collected.size(), 513u);  // 512 lines and the closing call
  EXPECT_TRUE(has_shape(collected[0], "[99:99:99]  n2")) << collected[0];
  EXPECT_EQ(collected[511].substr(collected[511].size() - 4), "n513");
  EXPECT_EQ(collected[512], "<end>");

  // The incremental reader hands over what is new since its last call, and a
  // refused line comes again next time.
  collected.clear();
  log.read_new_lines(collect, nullptr);
  EXPECT_EQ(collected.size(), 513u);
  for (int i = 514; i <= 517; i++) log.append(string_fmt("n%d", i).c_str());
  static int calls;
  calls = 0;
  log.read_new_lines(
      [](void*, const char* line) {
        collected.push_back(line ? line : "<end>");
        return ++calls < 2;  // refuse the second line
      },
      nullptr);
  collected.clear();
  log.read_new_lines(collect, nullptr);
  ASSERT_EQ(collected.size(), 4u);
  EXPECT_NE(collected[0].find("n515"), std::string::npos);
  EXPECT_NE(collected[2].find("n517"), std::string::npos);
  collected.clear();
  log.read_new_lines(collect, nullptr);
  EXPECT_EQ(collected, std::vector<std::string>{"<end>"});
}

TEST_F(LogTest, RefusingTheFirstLineOfAFreshReadLosesNothing) {
  // 511 lines: the line before the first is the write position itself.
  LogClass log;
  log.init("");
  for (int i = 0; i < 511; i++) log.append(string_fmt("m%d", i).c_str());
  log.read_new_lines([](void*, const char*) { return false; }, nullptr);
  collected.clear();
  log.read_new_lines(collect, nullptr);
  EXPECT_EQ(collected.size(), 512u);
}

TEST_F(LogTest, ReadersWithTheirOwnPositionsDoNotTakeEachOthersLines) {
  LogClass log;
  log.init("");
  for (int i = 1; i <= 3; i++) log.append(string_fmt("a%d", i).c_str());
  auto read = [&](uint64_t* position) {
    collected.clear();
    log.read_lines_after(position, collect, nullptr);
    std::vector<std::string> texts;
    for (const std::string& l : collected) texts.push_back(l == "<end>" ? l : l.substr(l.find("  ") + 2));
    return texts;
  };
  uint64_t first = 0;
  uint64_t second = 0;
  EXPECT_EQ(read(&first), (std::vector<std::string>{"a1", "a2", "a3", "<end>"}));
  log.append("b1");
  EXPECT_EQ(read(&first), (std::vector<std::string>{"b1", "<end>"}));
  // The second reader still gets every line, the shared reader's too.
  log.read_new_lines(collect, nullptr);
  EXPECT_EQ(read(&second), (std::vector<std::string>{"a1", "a2", "a3", "b1", "<end>"}));
  EXPECT_EQ(read(&first), (std::vector<std::string>{"<end>"}));
  // A reader left behind by more than the ring holds starts at its oldest
  // line; a refused line comes again.
  for (int i = 1; i <= 600; i++) log.append(string_fmt("c%d", i).c_str());
  static int calls;
  calls = 0;
  log.read_lines_after(
      &first, [](void*, const char*) { return ++calls < 2; }, nullptr);
  std::vector<std::string> rest = read(&first);
  ASSERT_EQ(rest.size(), 512u);
  EXPECT_EQ(rest.front(), "c90");
  EXPECT_EQ(rest[rest.size() - 2], "c600");
}

TEST_P(LogModeTest, RotationArchivesTheLogWithoutLosingLines) {
  FakeClock clock;
  clock.set_wall_seconds(1800000000);
  foundation_settings::set_log_size_mb(1);
  ASSERT_TRUE(log_open(dir.path().c_str(), "sync.log"));
  const std::string filler(100, 'x');
  int n = 0;
  for (size_t written = 0; written < 1100 * 1024; written += filler.size() + 40)
    log_info(0, "line %07d %s", n++, filler.c_str());
  log_wait_archivers();
  log_flush();

  std::string archive = dir.file("sync.log.1800000000.zip");
  ASSERT_TRUE(file_exists(archive));
  EXPECT_FALSE(file_exists(archive + ".logtozip"));
  int status = 0;
  run_command("unzip -t " + archive, &status);
  EXPECT_EQ(status, 0);
  std::string listing = run_command("unzip -v " + archive, &status);
  // Deflated at the fastest level ("S"): rotation must stay cheap for a busy daemon.
  EXPECT_EQ(count_of(listing, "Defl:S"), 1) << listing;
  EXPECT_EQ(count_of(listing, " sync.log\n"), 1) << listing;
  std::string archived = run_command("unzip -p " + archive + " sync.log", &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(archived.rfind("\xEF\xBB\xBFplatform: ", 0), 0u);
  std::string current = read_file(dir.file("sync.log"));
  EXPECT_EQ(current.rfind("\xEF\xBB\xBFplatform: ", 0), 0u);

  std::vector<int> seen = numbered(archived);
  EXPECT_GT(seen.size(), 1000u);
  for (int k : numbered(current)) seen.push_back(k);
  ASSERT_EQ(static_cast<int>(seen.size()), n);
  for (int k = 0; k < n; k++) ASSERT_EQ(seen[k], k);
}

TEST_P(LogModeTest, ThreadsLoggingThroughSeveralRotationsLoseNoLine) {
  FakeClock clock;  // frozen: every rotation happens within the same second
  clock.set_wall_seconds(1800000000);
  foundation_settings::set_log_size_mb(1);
  ASSERT_TRUE(log_open(dir.path().c_str(), "sync.log"));
  constexpr int kThreads = 4;
  constexpr int kLines = 8000;
  const std::string filler(80, 'f');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; i++) log_info(0, "line %07d %s", t * kLines + i, filler.c_str());
    });
  for (std::thread& th : threads) th.join();
  log_wait_archivers();
  log_flush();

  std::string all = read_file(dir.file("sync.log"));
  int archives = 0;
  for (const std::string& name : dir.names()) {
    if (name.size() < 4 || name.substr(name.size() - 4) != ".zip") continue;
    int status = 0;
    all += run_command("unzip -p " + dir.file(name) + " sync.log", &status);
    EXPECT_EQ(status, 0) << name;
    archives++;
  }
  EXPECT_GE(archives, 3);
  std::vector<int> seen = numbered(all);
  // Each thread's lines keep their order in the file (the archives come after
  // the current file in `all`, so only within each part).
  std::sort(seen.begin(), seen.end());
  ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  for (int k = 0; k < kThreads * kLines; k++) ASSERT_EQ(seen[k], k);
}

INSTANTIATE_TEST_SUITE_P(WrittenThroughAndBuffered, LogModeTest, ::testing::Bool());

TEST_F(LogTest, BufferedLinesKeepTheirOrderAndReachTheFileWithoutAFlush) {
  LogClass::set_buffering(true);
  LogClass log;
  log.init(dir.path().c_str());
  ASSERT_TRUE(log.open("", "t.log", false));
  constexpr int kThreads = 4;
  constexpr int kLines = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; i++) log.append(string_fmt("line %07d", t * kLines + i).c_str());
    });
  for (std::thread& th : threads) th.join();
  // The writer drains on its own.
  std::vector<int> seen;
  for (int tries = 0; tries < 1000 && seen.size() < kThreads * kLines; tries++) {
    seen = numbered(read_file(dir.file("t.log")));
    if (seen.size() < kThreads * kLines) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  std::vector<int> last(kThreads, -1);
  for (int k : seen) {
    ASSERT_GT(k, last[k / kLines]) << "a thread's lines out of order";
    last[k / kLines] = k;
  }
  // A writer at rest sleeps without a timer: a single line after a quiet
  // spell still wakes it and reaches the file, each time.
  for (int round = 0; round < 3; round++) {
    const int number = 8000000 + round;
    log.append(string_fmt("line %07d", number).c_str());
    bool there = false;
    for (int tries = 0; tries < 1000 && !there; tries++) {
      const std::vector<int> now = numbered(read_file(dir.file("t.log")));
      there = !now.empty() && now.back() == number;
      if (!there) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(there) << "line " << number << " was not drained";
  }
  // A close writes what waits at once.
  log.append("line 9999999");
  log.close();
  EXPECT_EQ(numbered(read_file(dir.file("t.log"))).back(), 9999999);
}

TEST(LogCrash, BufferedLinesReachTheFileWhenTheProcessDies) {
  // Each case dies in a fresh run of the test program, which finds the
  // folder for its log in the environment; this run only reads the logs.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::unique_ptr<TempDir> own;
  if (!getenv("QV_LOG_CRASH_DIR")) {
    own = std::make_unique<TempDir>();
    setenv("QV_LOG_CRASH_DIR", own->path().c_str(), 1);
  }
  const std::string folder = getenv("QV_LOG_CRASH_DIR");
  struct Case {
    const char* name;
    void (*end)();
  };
  const Case cases[] = {
      {"abort", [] { abort(); }},
      {"fault signal", [] { raise(SIGSEGV); }},
      {"fatal assertion", [] { qv_assert_fatal(1 + 1 == 3); }},
  };
  int index = 0;
  for (const Case& c : cases) {
    const std::string name = "crash" + std::to_string(index++) + ".log";
    auto dies = [&] {
      log_buffer_lines();
      LogClass* log = new LogClass;
      log->init(folder.c_str());
      if (!log->open("", name.c_str(), false)) _exit(3);
      for (int i = 0; i < 100; i++) log->append(string_fmt("line %07d", i).c_str());
      c.end();
    };
    EXPECT_DEATH(dies(), "") << c.name;
    if (!own) continue;
    std::vector<int> seen = numbered(read_file(folder + "/" + name));
    ASSERT_EQ(seen.size(), 100u) << c.name;
    for (int k = 0; k < 100; k++) EXPECT_EQ(seen[k], k) << c.name;
  }
  if (own) unsetenv("QV_LOG_CRASH_DIR");
}

TEST_F(LogTest, RotationHappensOnlyBeyondTheLimit) {
  foundation_settings::set_log_size_mb(1);
  FakeClock clock;
  clock.set_wall_seconds(1800000000);
  LogClass log;
  log.init(dir.path().c_str());
  ASSERT_TRUE(log.open("", "t.log", false));
  const std::string path = dir.file("t.log");
  // "[YYYYMMDD HH:MM:SS.mmm] " and the line feed around each text.
  const size_t overhead = 25;
  auto size = [&] {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
  };
  std::string chunk(1000, 'y');
  while (size() + overhead + chunk.size() < (1u << 20)) log.append(chunk.c_str());
  size_t rest = (1u << 20) - size() - overhead;
  log.append(std::string(rest, 'z').c_str());
  EXPECT_EQ(size(), 1u << 20);
  EXPECT_FALSE(file_exists(dir.file("t.log.1800000000.zip")));
  log.append("one more");
  LogClass::wait_for_archivers();
  EXPECT_TRUE(file_exists(dir.file("t.log.1800000000.zip")));
  EXPECT_LT(size(), 1000u);
  log.close();
}

TEST_F(LogTest, PruningKeepsAtMost100ArchivesAndDropsOldOnes) {
  const int64_t now = 2000000000;
  FakeClock clock;
  clock.set_wall_seconds(now);
  LogClass log;
  log.init(dir.path().c_str());
  ASSERT_TRUE(log.open("", "sync.log", false));

  // 100 archives: one rotation removes exactly the lowest-named one.
  for (int i = 0; i < 100; i++) write_file(dir.file(string_fmt("sync.log.%d.zip", now - 1000 + i).c_str()), "z");
  log.append("before the first rotation");
  log.rotate(false);
  std::set<std::string> names;
  for (const std::string& name : dir.names())
    if (name.find(".zip") != std::string::npos) names.insert(name);
  EXPECT_EQ(names.size(), 100u);
  EXPECT_EQ(names.count(string_fmt("sync.log.%d.zip", now - 1000).c_str()), 0u);
  EXPECT_EQ(names.count(string_fmt("sync.log.%d.zip", now - 999).c_str()), 1u);
  EXPECT_EQ(names.count(string_fmt("sync.log.%d.zip", now).c_str()), 1u);

  // Age: older than "log_ttl" days goes; a name without a time stays.
  for (const std::string& name : names) unlink(dir.file(name).c_str());
  struct Case {
    std::string name;
    bool kept;
  };
  const Case cases[] = {
      {string_fmt("sync.log.%d.zip", now - 7 * 86400 - 1).c_str(), false},
      {string_fmt("sync.log.%d.zip", now - 7 * 86400).c_str(), true},
      {string_fmt("sync.log.%d.zip", now - 3600).c_str(), true},
      {"sync.log.old.zip", true},
      {"other.log.5.zip", true},
  };
  for (const Case& c : cases) write_file(dir.file(c.name), "z");
  log.append("before the second rotation");
  log.rotate(false);
  for (const Case& c : cases) EXPECT_EQ(file_exists(dir.file(c.name)), c.kept) << c.name;
  log.close();
}

TEST_F(LogTest, RotationsWithinOneSecondKeepEveryArchive) {
  FakeClock clock;  // frozen: every rotation sees the same seconds clock
  clock.set_wall_seconds(1900000000);
  LogClass log;
  log.init(dir.path().c_str());
  ASSERT_TRUE(log.open("", "sync.log", false));
  // Each rotation chooses its archive name while the archiver of the one
  // before may still be turning its staged file into that archive.
  constexpr int kRotations = 8;
  for (int k = 1; k <= kRotations; k++) {
    log.append(string_fmt("line %07d", k).c_str());
    log.rotate(true);
  }
  LogClass::wait_for_archivers();
  for (int k = 1; k <= kRotations; k++) {
    std::string archive = dir.file(string_fmt("sync.log.%d.zip", 1900000000 + k - 1).c_str());
    int status = 0;
    std::string text = run_command("unzip -p " + archive + " sync.log", &status);
    EXPECT_EQ(status, 0) << archive;
    EXPECT_EQ(numbered(text), std::vector<int>{k}) << archive;
  }
  for (const std::string& name : dir.names()) EXPECT_EQ(name.find(".logtozip"), std::string::npos) << name;
  log.close();
}

TEST_F(LogTest, TtlZeroDeletesTheRotatedFile) {
  foundation_settings::set_log_ttl_days(0);
  LogClass log;
  log.init(dir.path().c_str());
  ASSERT_TRUE(log.open("", "sync.log", false));
  log.append("gone after the rotation");
  log.rotate(true);
  LogClass::wait_for_archivers();
  EXPECT_EQ(dir.names(), std::vector<std::string>{"sync.log"});
  EXPECT_EQ(count_of(read_file(dir.file("sync.log")), "gone after"), 0);
  log.close();
}

TEST_F(LogTest, LeftoverStagedFilesAreArchivedAtStart) {
  write_file(dir.file("sync.log.1234.zip.logtozip"), "line 0000007 cut short by an exit\n");
  ASSERT_TRUE(log_open(dir.path().c_str(), "sync.log"));
  log_process_leftovers();
  log_wait_archivers();
  EXPECT_FALSE(file_exists(dir.file("sync.log.1234.zip.logtozip")));
  int status = 0;
  std::string text = run_command("unzip -p " + dir.file("sync.log.1234.zip") + " sync.log", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(numbered(text), std::vector<int>{7});
}

TEST_F(LogTest, AStagedFileStaysUntilItsArchiveIsComplete) {
  // The archive path is taken by a folder: no archive can be written, so the
  // staged lines must stay for the next start's leftover pass.
  write_file(dir.file("sync.log.55.zip.logtozip"), "line 0000055\n");
  ASSERT_EQ(mkdir(dir.file("sync.log.55.zip").c_str(), 0700), 0);
  LogClass::zip_worker(new LogClass::ArchiveJob{dir.file("sync.log.55.zip.logtozip").c_str(), "sync.log"});
  EXPECT_EQ(read_file(dir.file("sync.log.55.zip.logtozip")), "line 0000055\n");
  rmdir(dir.file("sync.log.55.zip").c_str());
  LogClass::zip_worker(new LogClass::ArchiveJob{dir.file("sync.log.55.zip.logtozip").c_str(), "sync.log"});
  EXPECT_FALSE(file_exists(dir.file("sync.log.55.zip.logtozip")));
  int status = 0;
  EXPECT_EQ(numbered(run_command("unzip -p " + dir.file("sync.log.55.zip"), &status)), std::vector<int>{55});
}

TEST_F(LogTest, AFileThatCannotBeOpenedKeepsTheCurrentOne) {
  ASSERT_TRUE(log_open(dir.path().c_str(), "sync.log"));
  LogClass log;
  log.init(dir.path().c_str());
  ASSERT_TRUE(log.open("", "a.log", false));
  EXPECT_FALSE(log.open(dir.file("missing-folder").c_str(), "b.log", false));
  log.append("still here");
  EXPECT_EQ(count_of(read_file(dir.file("a.log")), "still here"), 1);
  log.close();
  // The main log says which file and why, in its own words (two blanks).
  const std::string line = "Can't open log file '" + dir.file("missing-folder") + "/b.log':  2 ";
  EXPECT_EQ(count_of(read_file(dir.file("sync.log")), line), 1) << read_file(dir.file("sync.log"));
}

TEST(MemLog, RingLayoutIgnoresShortTextsAndWrapsAtTheEnd) {
  char buffer[1024];
  mem_log_init(buffer, sizeof buffer);
  const std::string marker = "SYNC_MEM_LOG_START 2.3.7.451";
  ASSERT_EQ(std::string(buffer, marker.size()), marker);
  const size_t header = marker.size() + 24;
  auto position = [&] {
    uint32_t p;
    memcpy(&p, buffer + header - 8, 4);
    return p;
  };
  mem_log_append("ab", -1);
  EXPECT_EQ(position(), 0u);
  std::string long_text(400, 'L');
  mem_log_append(long_text.c_str(), -1);
  mem_log_append(long_text.c_str(), -1);
  EXPECT_EQ(position(), 802u);
  // 1024 - header - 802 = 170 bytes are left: not enough, so the text goes
  // to the start.
  std::string wrapped(170, 'W');
  mem_log_append(wrapped.c_str(), -1);
  EXPECT_EQ(std::string(buffer + header), wrapped);
  EXPECT_EQ(position(), 171u);
  int64_t last_time;
  memcpy(&last_time, buffer + header - 16, 8);
  EXPECT_GT(last_time, 0);
  mem_log_detach();
}
