// The file-manager link: the program's side of a file-manager plugin that
// badges files in synchronised folders and offers download, remove and stop
// actions. It keeps the status of the files the plugin shows and publishes
// it (changes within 0.3 s go out together), publishes the folder list,
// hands the plugin's four requests to the desktop logic and tells from the
// plugin's ping answers whether it is alive. Messages are bencoded
// dictionaries {"name": ..., "payload": ...} with the names and payloads
// the plugin knows; only the plugin's six names are taken.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "foundation/bencoding.h"
#include "foundation/templates.h"

// Status values of a shown file.
constexpr int32_t kExtensionNotKept = -1;  // not kept here, or its download stopped
constexpr int32_t kExtensionSelectiveDone = 101;
constexpr int32_t kExtensionDone = 102;

struct ExtensionFolder {
  qstring path;
  bool read_write = false;
  bool selective = false;
};

// What the link reads of the folders (the core's, or a test's).
class ExtensionStatusSource {
 public:
  virtual ~ExtensionStatusSource() = default;
  // The status of a path the plugin shows; false when it gets none (outside
  // every folder, a folder's root, no entry).
  virtual bool StatusOf(const qstring& path, int32_t* status) = 0;
  virtual std::vector<ExtensionFolder> Folders() = 0;
};

// The desktop logic as the plugin's requests reach it, registered by the
// desktop shell.
class ExtensionRequests {
 public:
  virtual ~ExtensionRequests() = default;
  // Select for download.
  virtual void SelectiveSyncPath(const qstring& path) = 0;
  // Remove from this device, or (`completely`) from every device.
  virtual void RemoveSyncFile(const qstring& path, bool completely) = 0;
  // 0 when the download was stopped.
  virtual int32_t StopDownloadingFile(const qstring& path) = 0;
  // Asks the user whether these paths go from every device; the answer
  // may come later, on any thread.
  virtual void ConfirmRemoveCompletely(const std::vector<qstring>& paths, std::function<void(bool)> answer) = 0;
};

class FinderExtensionLinker {
 public:
  // Sends one message to the plugin (payload may be null).
  using Post = std::function<void(const char* name, const BencEntity* payload)>;

  // Bounds of what the plugin may send.
  static constexpr size_t kMaxPaths = 10000;
  static constexpr size_t kMaxPathLength = 4096;
  // Changes within this time go out together.
  static constexpr int64_t kPublishDelayMs = 300;

  FinderExtensionLinker(ExtensionStatusSource* source, Post post);

  // start: running, then a ping. stop: nothing shown any more.
  void Start(int64_t now_ms);
  void Stop();
  bool running() const;

  // The desktop logic the requests go to (null: requests are logged and
  // dropped).
  void SetRequests(ExtensionRequests* requests);

  // One message from the plugin; false (nothing done) for a name it does
  // not send or a payload out of bounds.
  bool HandleMessage(const char* bytes, size_t length, int64_t now_ms);

  void PingAliveExtension();
  // The plugin answered a ping within the last 30 seconds.
  bool IsEnabled(int64_t now_s) const;
  // A placeholder download's progress: stored when the path is shown; a
  // publication is scheduled either way.
  void SetProgressForFile(const qstring& path, int32_t percent, int64_t now_ms);
  // Publishes at once, or schedules one publication kPublishDelayMs later
  // unless one is pending.
  void NotifyWatchInfoChanged(bool immediately, int64_t now_ms);
  // Publishes when a scheduled publication is due.
  void Tick(int64_t now_ms);
  // When the next publication is due; 0 when none is pending.
  int64_t DueMs() const;

  // The folders changed (made, gone, moved, access changed).
  void OnListOfFoldersChanged();
  // The core state is loaded: the shown files' statuses anew.
  void OnConfigLoaded();
  // A folder's selective mode changed: its shown files are computed anew.
  void OnSelectiveSyncModeChanged(const qstring& folder_path);

  std::map<qstring, int32_t> statuses() const;

  // Message form: the bencoded dictionary of a name and a payload.
  static qstring Encode(const char* name, const BencEntity* payload);

 private:
  void FilesChanged(const std::vector<qstring>& shown);
  void PublishLocked();
  void Publish();

  ExtensionStatusSource* source_;
  Post post_;
  mutable std::recursive_mutex mutex_;
  bool running_ = false;
  std::map<qstring, int32_t> watch_;
  std::vector<qstring> shown_;  // the plugin's last list
  int64_t due_ms_ = 0;
  bool answered_ = false;  // an answer came since the last ping
  int64_t last_ping_s_ = 0;
  ExtensionRequests* requests_ = nullptr;
};

// The running folders as the link reads them (it takes the core lock).
ExtensionStatusSource* CoreExtensionStatusSource();
