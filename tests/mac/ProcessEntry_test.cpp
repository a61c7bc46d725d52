// The process entry: its configuration listener starts the reachability
// watcher once the core state is loaded (once), and its end stops and joins
// it; its peek at the configuration file picks the file the core will read
// (the last "--config" with an argument after it) and turns the graphical
// run off only for a top-level "use_gui" that is the JSON literal false in
// a regular file; a FIFO or a device named there is neither waited on nor
// read.
#include "mac/Sources/ProcessEntry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "sync/NetworkReachability.h"
#include "tests/common/temp_dir.h"

namespace {

TEST(ProcessEntry, TheWatcherRunsFromTheLoadedStateToTheEnd) {
  {
    NetworkReachability probe;
    if (!probe.Start()) GTEST_SKIP() << "this system gives no address watch (netlink route socket)";
  }
  {
    ConfigListener listener;
    listener.OnConfigLoaded();
    EXPECT_TRUE(listener.watching());
    listener.OnConfigLoaded();
    EXPECT_TRUE(listener.watching());
  }
}

EntryConfigPeek Peek(const std::vector<std::string>& args) {
  std::vector<const char*> argv{"qvsync"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  return PeekEntryConfig(static_cast<int>(argv.size() - 1), argv.data());
}

TEST(ProcessEntry, ThePeekReadsTheLastNamedFileAndOnlyALiteralFalse) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  struct File {
    const char* name;
    const char* text;
  };
  const File files[] = {
      {"off", "{\"use_gui\": false, \"storage_path\": \"/x\"}"},
      {"on", "{\"use_gui\": true}"},
      {"zero", "{\"use_gui\": 0}"},
      {"text", "{\"use_gui\": \"false\"}"},
      {"null", "{\"use_gui\": null}"},
      {"nested", "{\"webui\": {\"use_gui\": false}, \"list\": [{\"use_gui\": false}]}"},
      {"commented", "// a device without a window\n{\"use_gui\": /* never */ false}"},
      {"twice", "{\"use_gui\": true, \"use_gui\": false}"},
      {"broken", "{\"use_gui\": false,"},
      {"array", "[{\"use_gui\": false}]"},
      {"empty", ""},
  };
  for (const File& f : files) std::ofstream(dir / f.name) << f.text;
  mkdir((dir / "folder").c_str(), 0700);

  struct Case {
    std::vector<std::string> args;
    std::string path;  // "" when no file is named
    bool use_gui;
  };
  const Case cases[] = {
      {{}, "", true},
      {{"--storage", dir / "off"}, "", true},
      {{"--config", dir / "off"}, dir / "off", false},
      {{"--config", dir / "on"}, dir / "on", true},
      {{"--config", dir / "off", "--config", dir / "on"}, dir / "on", true},
      {{"--config", dir / "on", "--config", dir / "off"}, dir / "off", false},
      // The last argument names nothing: the earlier file counts.
      {{"--config", dir / "off", "--config"}, dir / "off", false},
      {{"--config"}, "", true},
      {{"--config=" + dir / "off"}, "", true},
      {{"--config", dir / "zero"}, dir / "zero", true},
      {{"--config", dir / "text"}, dir / "text", true},
      {{"--config", dir / "null"}, dir / "null", true},
      {{"--config", dir / "nested"}, dir / "nested", true},
      {{"--config", dir / "commented"}, dir / "commented", false},
      {{"--config", dir / "twice"}, dir / "twice", false},
      {{"--config", dir / "broken"}, dir / "broken", true},
      {{"--config", dir / "array"}, dir / "array", true},
      {{"--config", dir / "empty"}, dir / "empty", true},
      {{"--config", dir / "missing"}, dir / "missing", true},
      {{"--config", dir / "folder"}, dir / "folder", true},
      {{"--config", "/dev/zero"}, "/dev/zero", true},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    EntryConfigPeek peek = Peek(c.args);
    EXPECT_EQ(peek.path, c.path) << shown;
    EXPECT_EQ(peek.use_gui, c.use_gui) << shown;
  }
}

TEST(ProcessEntry, ThePeekNeitherWaitsOnNorReadsAFifo) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // No writer: an open for reading would wait for one.
  auto lonely = std::async(std::launch::async, [&] { return Peek({"--config", fifo}).use_gui; });
  const bool returned = lonely.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!returned) close(open(fifo.c_str(), O_RDWR | O_NONBLOCK));  // lets a waiting open go
  EXPECT_TRUE(returned);
  EXPECT_TRUE(lonely.get());

  // A writer with a configuration waiting in the pipe: it stays there.
  int fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  const std::string text = "{\"use_gui\": false}";
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  EXPECT_TRUE(Peek({"--config", fifo}).use_gui);
  char back[64] = {};
  EXPECT_EQ(read(fd, back, sizeof back), static_cast<ssize_t>(text.size()));
  EXPECT_EQ(std::string(back), text);
  close(fd);
}

}  // namespace
