// The threads a files controller needs, the way the core runs them: the disk
// I/O thread and the sync thread over a storage folder, with the seconds
// clock refreshed each turn. The seconds tick does nothing unless a
// benchmark's host gives it work.
#pragma once

#include <string>

#include "files/SyncFolderScanner.h"
#include "foundation/Clock.h"
#include "foundation/Thread.h"
#include "runtime/SyncMessageThread.h"
#include "runtime/settings.h"
#include "transfer/diskio.h"

class FilesControllerHost : public SyncThreadHost {
 public:
  explicit FilesControllerHost(const std::string& storage) {
    SetStoragePath(storage.c_str());
    g_settings.folder_rescan_interval = 0;
    SyncFolderScanner::CreateInstance(qstring(storage.c_str()), false);
    DiskIO::Start(&disk_);
    SyncMessageThread* t = SyncMessageThread::Instance();
    t->SetHost(this);
    t->SetCompletions(DiskIO::SyncThreadCompletionCalls());
    t->Start(&sync_);
  }
  ~FilesControllerHost() override { Stop(); }
  FilesControllerHost(const FilesControllerHost&) = delete;
  FilesControllerHost& operator=(const FilesControllerHost&) = delete;
  void BeginTurn() override { seconds_clock_refresh(); }

 protected:
  // Stops the threads (a second call does nothing). A host whose seconds
  // tick reads members of its own calls it first in its destructor.
  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    SyncMessageThread::Instance()->Stop(&sync_);
    SyncMessageThread::Instance()->SetHost(nullptr);
    DiskIO::Stop(&disk_);
    SyncFolderScanner::DeleteInstance();
  }

 private:
  Thread disk_{DiskIO::Stop};
  Thread sync_;
  bool stopped_ = false;
};
