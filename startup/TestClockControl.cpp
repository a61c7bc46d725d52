// The daemon's clock under a test's control (see TestClockControl.h).
#include "startup/TestClockControl.h"

#include <cstdlib>

#include "foundation/Clock.h"
#include "foundation/DebugOptions.h"
#include "foundation/FileGuard.h"
#include "foundation/qvlog.h"
#include "foundation/strfmt.h"
#include "runtime/CoreLock.h"
#include "runtime/ScheduledTask.h"

namespace {

const char kClockFileVariable[] = "QVSYNC_TEST_CLOCK_FILE";

class TestClockControl {
 public:
  explicit TestClockControl(const char* path) : path_(path) {}
  // Reads the lead in seconds; false asks for the next run a second later.
  bool Read() {
    size_t length = 0;
    // The file's text comes back allocated and is freed once parsed; a missing or unreadable file
    // leaves the lead as it is.
    char* text = load_file(path_.c_str(), &length, 64);
    if (text) {
      char* end = text;
      const int64_t lead = strtoll(text, &end, 10);
      // Only a leading number counts: "30" gives a lead of 30, while text without digits leaves
      // end at text and is ignored.
      const bool number = end != text;
      free(text);
      // An unchanged lead is neither set nor logged again, so a file left alone costs one log
      // line, not one each second.
      if (number && lead != wall_clock_lead()) {
        log_error("Test clock: wall clock %Ld seconds ahead", lead);
        set_wall_clock_lead(lead);
      }
    }
    return false;
  }

 private:
  qstring path_;
};

// Reachable for the life of the process.
TestClockControl* g_control = nullptr;
ScheduledTask* g_task = nullptr;

}  // namespace

void StartTestClockControl() {
  const char* path = getenv(kClockFileVariable);
  // An unset or empty variable, or a control already made, ends here, so a second call starts no
  // second task.
  if (!path || !*path || g_control) return;
  const DebugOptions* options = DebugOptions::get();
  if (!DebugLogging.load() && !(options && options->is_debug_logging())) {
    log_error("Test clock: \"%s\" is ignored without debug logging", kClockFileVariable);
    return;
  }
  CoreLock lock;
  g_control = new TestClockControl(path);
  // The first read runs at once, so the lead holds before the task's first run.
  g_control->Read();
  g_task = new ScheduledTask(1, new ScheduledTaskCallback<TestClockControl, &TestClockControl::Read>(g_control),
                             "TestClock");
  g_task->Schedule("test clock");
}
