// The process entry: the configuration peek that chooses the run, and the
// run without a window (the "main" configuration listener and the core main
// on the main thread).
#include "mac/Sources/ProcessEntry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/SyncManager.h"
#include "core/linux/src/SyncConfig.h"
#include "foundation/JsonParser.h"
#include "foundation/MemLog.h"
#include "foundation/qvlog.h"
#include "mac/Sources/GraphicalModule.h"
#include "net/NetworkKind.h"
#include "runtime/CoreLock.h"
#include "startup/CrashReporter.h"
#include "startup/wndmain.h"
#include "sync/NetworkReachability.h"

ConfigListener::ConfigListener() = default;

ConfigListener::~ConfigListener() {
  if (watcher_) watcher_->Stop();
}

void ConfigListener::OnConfigLoaded() {
  if (watcher_) return;
  // The first kind, from the interfaces as they are now and the loaded
  // "bind_interface"; until then the network counts as wired.
  NetworkState::GetInstance()->SetKind(current_network_kind());
  auto watcher = std::make_unique<NetworkReachability>();
  // Kept only when it really watches.
  if (watcher->Start())
    watcher_ = std::move(watcher);
  else
    log_info(0x8000, "Network reachability is not watched: address changes are not followed");
}

namespace {

// A configuration larger than this is not one a person wrote: left unread.
constexpr off_t kPeekLimit = 16 << 20;

// The whole regular file at `path`; false for anything else. The path is
// looked at before it is opened and opened without blocking, so a FIFO or a
// device named there is never read (nor waited on).
bool read_regular_file(const std::string& path, std::string* out) {
  struct stat before;
  if (stat(path.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) return false;
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  // The name may have been swapped for something else in between.
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == before.st_dev && st.st_ino == before.st_ino &&
            st.st_size <= kPeekLimit;
  out->clear();
  char buffer[65536];
  while (ok) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0 || out->size() + static_cast<size_t>(n) > static_cast<size_t>(kPeekLimit))
      ok = false;
    else
      out->append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return ok;
}

// Reads the top-level "use_gui" of a JSON object (comments allowed, as the
// core's reader allows them); the last one given counts.
class UseGuiReader : public JsonParser {
 public:
  UseGuiReader() : JsonParser(true) {}
  void on_start_map() override { Open(true); }
  void on_start_array() override { Open(false); }
  void on_end_map() override { depth_--; }
  void on_end_array() override { depth_--; }
  void on_map_key(const char* key, size_t length) override {
    at_use_gui_ = depth_ == 1 && length == 7 && memcmp(key, "use_gui", 7) == 0;
  }
  void on_bool(int value) override { Scalar(value == 0); }
  void on_null() override { Scalar(false); }
  void on_int(int64_t) override { Scalar(false); }
  void on_double(double) override { Scalar(false); }
  void on_string(const char*, size_t) override { Scalar(false); }

  bool top_is_object() const { return top_is_object_; }
  // -1 not given, 0 the literal false, 1 anything else.
  int use_gui() const { return use_gui_; }

 private:
  void Open(bool map) {
    if (at_use_gui_) use_gui_ = 1;
    at_use_gui_ = false;
    if (depth_++ == 0) top_is_object_ = map;
  }
  void Scalar(bool is_false) {
    if (at_use_gui_) use_gui_ = is_false ? 0 : 1;
    at_use_gui_ = false;
  }

  int depth_ = 0;
  bool at_use_gui_ = false;
  bool top_is_object_ = false;
  int use_gui_ = -1;
};

#ifdef QV_GRAPHICAL_MODULE
// Whether the environment names a display: without one no display can be
// opened, and the graphical module (with the toolkit's libraries) is not
// even loaded.
bool display_named() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = getenv(name);
    if (value && *value) return true;
  }
  return false;
}
#endif

// The reason the run goes without a window, or null for the graphical run
// (then `entry` is the loaded module's). Loads the module and opens the
// display when it comes to that.
const char* headless_reason(const EntryConfigPeek& peek, const GraphicalRunEntry** entry) {
  *entry = nullptr;
  if (!peek.use_gui) return "\"use_gui\" is false in the configuration file";
#ifdef QV_GRAPHICAL_MODULE
  static const char kNoDisplay[] = "no display could be opened (DISPLAY or WAYLAND_DISPLAY)";
  if (!display_named()) return kNoDisplay;
  std::string error;
  const GraphicalRunEntry* loaded = LoadGraphicalRun(&error);
  if (!loaded) {
    // Kept for the log, which opens later.
    static std::string reason;
    reason = "the graphical module could not be loaded (" + error + ")";
    return reason.c_str();
  }
  if (!loaded->open_display()) return kNoDisplay;
  *entry = loaded;
  return nullptr;
#else
  return "this program was built without the graphical run (GTK 3 and its libraries)";
#endif
}

int run_headless(int argc, const char* const* argv) {
  ConfigListener listener;
  {
    CoreLock lock;
    SyncManager::Instance()->AddListener(&listener, "main");
  }
  int result = CoreMain(argc, argv, nullptr);
  if (SyncManager* manager = SyncManager::ExistingInstance()) {
    CoreLock lock;
    manager->RemoveListener(&listener);
  }
  return result;
}

}  // namespace

EntryConfigPeek PeekEntryConfig(int argc, const char* const* argv) {
  EntryConfigPeek peek;
  // Up to the next-to-last argument: a "--config" with nothing after it
  // names nothing.
  for (int i = 1; i + 1 < argc; i++)
    if (argv[i] && argv[i + 1] && strcmp(argv[i], "--config") == 0) peek.path = argv[i + 1];
  std::string text;
  if (peek.path.empty() || !read_regular_file(peek.path, &text)) return peek;
  UseGuiReader reader;
  if (reader.parse(text.data(), static_cast<int64_t>(text.size())) != JsonParser::kOk ||
      reader.parse(nullptr) != JsonParser::kOk || !reader.top_is_object())
    return peek;
  peek.use_gui = reader.use_gui() != 0;
  return peek;
}

int ProcessMain(int argc, const char* const* argv) {
  // Log lines before the log exists are kept in memory.
  char ring[1024];
  mem_log_init(ring, sizeof ring);

  const EntryConfigPeek peek = PeekEntryConfig(argc, argv);
  const GraphicalRunEntry* graphical = nullptr;
  const char* reason = headless_reason(peek, &graphical);
  // A fatal signal from here on writes a crash record once the core has
  // settled its storage folder.
  InstallCrashReporter(argc, argv, reason == nullptr);
  int result = 1;
  if (reason) {
    // Logged by the configuration once the log is open.
    SyncConfig::SetHeadlessReason(reason);
    result = run_headless(argc, argv);
  } else {
    result = graphical->run(argc, argv);
  }
  UninstallCrashReporter();
  mem_log_detach();
  return result;
}
