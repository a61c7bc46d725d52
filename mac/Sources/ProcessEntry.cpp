// The process entry of the run without a window: the configuration peek, the
// "main" configuration listener, and the core main on the main thread.
#include "mac/Sources/ProcessEntry.h"

#include <cstring>

#include "core/CoreLock.h"
#include "core/SyncManager.h"
#include "core/gui/wndmain.h"
#include "foundation/JsonParser.h"
#include "foundation/MemLog.h"
#include "foundation/qvlog.h"
#include "sync/NetworkReachability.h"
#include "transfer/osfile.h"

namespace {

// Top-level "use_gui" and "storage_path" only.
class PeekParser : public JsonParser {
 public:
  explicit PeekParser(ConfigPeek* out) : JsonParser(true), out_(out) {}
  void on_start_map() override { depth_++; }
  void on_end_map() override { depth_--; }
  void on_start_array() override { depth_++; }
  void on_end_array() override { depth_--; }
  void on_map_key(const char* key, size_t length) override {
    key_ = depth_ == 1 ? qstring(key, length) : qstring();
  }
  void on_bool(int value) override {
    if (key_ == "use_gui") use_gui_ = value != 0;
    key_.clear();
  }
  void on_string(const char* text, size_t length) override {
    if (key_ == "storage_path") storage_path_ = qstring(text, length);
    key_.clear();
  }
  void on_int(int64_t) override { key_.clear(); }
  void on_double(double) override { key_.clear(); }
  void on_null() override { key_.clear(); }
  void Commit() {
    out_->use_gui = use_gui_;
    if (!storage_path_.empty()) out_->storage_path = storage_path_;
  }

 private:
  ConfigPeek* out_;
  int depth_ = 0;
  qstring key_;
  bool use_gui_ = true;
  qstring storage_path_;
};

}  // namespace

ConfigListener::ConfigListener() = default;

ConfigListener::~ConfigListener() {
  if (watcher_) watcher_->Stop();
}

void ConfigListener::OnConfigLoaded() {
  if (watcher_) return;
  watcher_ = std::make_unique<NetworkReachability>();
  watcher_->Start();
}

const char* FindConfigArgument(int argc, const char* const* argv) {
  const char* found = nullptr;
  for (int i = 1; i + 1 < argc; i++)
    if (strcmp(argv[i], "--config") == 0) found = argv[i + 1];
  return found;
}

ConfigPeek PeekConfig(const char* path) {
  ConfigPeek peek;
  if (!path) return peek;
  int fd = open_file(path, OPEN_READ, 0);
  if (fd < 0) return peek;
  int64_t size = get_fd_size(fd);
  CharBuffer text;
  bool ok = size > 0 && read_at(fd, text.append_uninit(size), static_cast<size_t>(size), 0) == 0;
  close_fd(&fd);
  if (!ok) return peek;
  PeekParser parser(&peek);
  if (parser.parse(text.begin(), size) == JsonParser::kOk &&
      parser.parse(nullptr) == JsonParser::kOk)
    parser.Commit();
  return peek;
}

int ProcessMain(int argc, const char* const* argv) {
  // Log lines before the log exists are kept in memory.
  char ring[1024];
  mem_log_init(ring, sizeof ring);

  // There is no graphical run on this system: whatever "use_gui" says, the
  // core runs on this thread without a window (the configuration logs that
  // the key is ignored once the log is open).
  ConfigPeek peek = PeekConfig(FindConfigArgument(argc, argv));
  (void)peek;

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
  mem_log_detach();
  return result;
}
