// The entry-job queue of a files controller and its own messages: jobs
// start strictly by priority and in arrival order within a priority, one at
// a time, except that post-download jobs and transfer messages of unrelated
// paths may run beside each other (each one's disk work waits behind the
// disk I/O thread's other work; one at a time left the queue waiting on it
// for every downloaded file), and so may the checks and new-entry jobs of
// unrelated paths, and the remote entry jobs of unrelated paths (a scan of
// many new files, or a merge that brings many, is otherwise a chain of round
// trips to the disk I/O thread, each waiting for both threads' turns). Jobs
// whose entry changed since they were made are dropped, disk work is handed
// to the disk I/O thread, and a run ends only after its job was destroyed
// (its destructor posts the advance message).
#include "files/DeviceRemovalJobs.h"
#include "files/FilesControllerMessages.h"
#include "files/FilesControllerStrategy.h"
#include "files/LocalChangeJobs.h"
#include "files/ScanJobs.h"
#include "files/SyncFileEntry.h"
#include "files/SyncFileEntryTree.h"
#include "files/SyncFilesController.h"
#include "foundation/paths.h"
#include "foundation/qvlog.h"
#include "foundation/strfmt.h"
#include "runtime/CoreLock.h"
#include "runtime/SyncMessageThread.h"
#include "transfer/DiskIOBatch.h"

QueueJobMessage::QueueJobMessage(std::shared_ptr<SyncFilesController> controller, BaseEntryJob* job, uint64_t ended)
    : controller_(std::move(controller)), job_(job), ended_(ended) {}

QueueJobMessage::~QueueJobMessage() { delete job_; }

void QueueJobMessage::Execute() {
  BaseEntryJob* job = job_;
  job_ = nullptr;
  if (job)
    controller_->QueueJob(job);
  else
    controller_->EndJob(ended_);
}

void SyncFilesController::QueueJob(BaseEntryJob* job) {
  if (!CoreLock::IsOwnedByCurrentThread()) {
    std::shared_ptr<SyncFilesController> self = weak_from_this().lock();
    if (!self) {
      delete job;
      return;
    }
    SyncMessageThread::PostMessage(new QueueJobMessage(std::move(self), job));
    return;
  }
  if (!job) return;
  if (shutting_down_) {
    Journal("Won't process entry jobs anymore, I'm about to shutdown");
    delete job;
    return;
  }
  uint32_t priority = job->GetPriority();
  if (priority > 2) priority = 2;
  jobs_[priority].push_back(job);
  RunNextJob();
}

void SyncFilesController::PostQueueAdvance(uint64_t ticket) {
  std::shared_ptr<SyncFilesController> self = weak_from_this().lock();
  // A controller on its way out starts nothing more.
  if (!self) return;
  SyncMessageThread::PostMessage(new QueueJobMessage(std::move(self), nullptr, ticket));
}

void SyncFilesController::EndJob(uint64_t ticket) {
  std::erase_if(running_, [ticket](const RunningJob& r) { return r.ticket == ticket; });
  ReportScanEndWhenIdle();
  if (shutting_down_) {
    Journal("Won't process entry jobs anymore, I'm about to shutdown");
    return;
  }
  RunNextJob();
}

namespace {

// One of the paths is the other or lies below it ("" is the whole folder).
bool scopes_related(const qstring& a, const qstring& b) {
  return a.empty() || b.empty() || a == b || is_subpath(a.c_str(), b.c_str()) || is_subpath(b.c_str(), a.c_str());
}

}  // namespace

bool SyncFilesController::MayStart(const BaseEntryJob& job) const {
  if (running_.empty()) return true;
  const BaseEntryJob::Overlap kind = job.OverlapKind();
  if (kind == BaseEntryJob::Overlap::kAlone) return false;
  if (running_.size() >= (kind == BaseEntryJob::Overlap::kTransferWork ? kOverlappingJobs : kOverlappingLooks))
    return false;
  for (const RunningJob& r : running_)
    if (r.kind != kind || scopes_related(r.scope, job.GetScope())) return false;
  return true;
}

void SyncFilesController::RunNextJob() {
  // A job's set-up may queue another one: the loop below takes it.
  if (starting_) return;
  starting_ = true;
  for (;;) {
    qstring sizes;
    int picked = -1;
    for (int p = 2; p >= 0; p--) {
      sizes += string_fmt("%Lu ", static_cast<uint64_t>(jobs_[p].size()));
      if (picked < 0 && !jobs_[p].empty()) picked = p;
    }
    // The next job in order waits until it may start: none overtakes it.
    if (picked < 0 || !MayStart(*jobs_[picked].front())) break;
    BaseEntryJob* job = jobs_[picked].front();
    jobs_[picked].pop_front();
    const uint64_t ticket = ++last_ticket_;
    running_.push_back(RunningJob{ticket, job, job->GetScope(), job->OverlapKind()});
    SetupJob(job, sizes.c_str(), ticket);
  }
  starting_ = false;
}

void SyncFilesController::SetupJob(BaseEntryJob* job, const char* queue_sizes, uint64_t ticket) {
  job->SetController(this, ticket);
  const int32_t state = job->SetupQueued(this, queue_sizes);
  switch (state) {
    case kEntryJobSkip: delete job; break;
    case kEntryJobComplete:
      job->Complete(this);
      delete job;
      break;
    case kEntryJobPerform:
      if (!EnsureBatch()) {
        // No disk I/O thread hands work back to this thread: the job cannot
        // run, and is dropped like one refused by a stopping queue.
        assert_failed(__FILE__, __LINE__);
        delete job;
        break;
      }
      batch_->Post(shared_from_this(), std::shared_ptr<DiskIOController::Job>(job));
      break;
    default: qv_assert_fatal(!"entry job set-up answered an unknown state");
  }
}

bool SyncFilesController::EnsureBatch() {
  if (batch_) return true;
  SyncMessageThread* thread = SyncMessageThread::ExistingInstance();
  int32_t owner = thread ? thread->completion_key() : -1;
  if (owner < 0) return false;
  batch_ = std::make_unique<DiskIOBatch>(static_cast<uint32_t>(owner));
  return true;
}

void SyncFilesController::QueueNewEntryJob(const SyncFileInfo& info, int type, const qstring& full_path) {
  QueueJob(new NewEntryJob(this, info, type, full_path));
}

bool SyncFilesController::QueueCleanDownloadedFiles() {
  CoreLock lock;
  Journal("Queue clean downloaded files job");
  QueueJob(new CleanDownloadedFilesJob);
  return true;
}

void SyncFilesController::ChangeOverwriteMode(bool overwrite) { QueueJob(new ChangeOverwriteModeMessage(overwrite)); }

void SyncFilesController::ChangeSelectiveSyncMode(bool selective, bool second_flag) {
  QueueJob(new ChangeSelectiveSyncModeMessage(selective, second_flag));
}

void SyncFilesController::ChangeRootFolder(const qstring& path) { QueueJob(new ChangeRootFolderMessage(path)); }

void SyncFilesController::ReloadPatternList(PatternList* list) { QueueJob(new ReloadPatternListMessage(list)); }

void SyncFilesController::StartPeriodicScan() { QueueJob(new StartPeriodicScanMessage); }

void SyncFilesController::ChangeStrategy() {
  qv_assert_fatal(running_.empty());
  if (key_ && key_->CanWrite() && strategy_) {
    bool saved = overwrite_;
    overwrite_ = true;
    strategy_->SetOverwriteMode(true);
    overwrite_ = saved;
  }
  std::shared_ptr<FilesControllerStrategy> next = FilesControllerStrategy::Create(this);
  if (next) strategy_ = std::move(next);
}

void SyncFilesController::ChangeKey(const std::shared_ptr<FolderKey>& key) {
  qv_assert_fatal(running_.empty());
  if (!key) return;
  // From read-only to read-write, the read-only strategy first puts back the
  // files changed here, so those changes are not published as edits.
  key_ = key;
  ChangeStrategy();
}

// ---------------------------------------------------------------------------
// Messages

void ChangeSelectiveSyncModeMessage::Execute(SyncFilesController* c) {
  if (selective_ == c->selective_) return;
  c->Journal("Switch selective mode to %d", selective_ ? 1 : 0);
  bool previous = c->selective_;
  c->selective_ = selective_;
  std::shared_ptr<FilesControllerStrategy> next = FilesControllerStrategy::Create(c);
  if (!next) {
    // No strategy for the new mode in this build: the folder keeps working
    // in the mode it had.
    c->selective_ = previous;
    return;
  }
  c->strategy_ = next;
  next->OnSelectiveModeChanged();
  c->listener_->OnFileWantsDownload(nullptr);
  c->listener_->OnSelectiveModeChanged(selective_, second_flag_);
  c->last_full_scan_time_ = 0;
}

void ChangeOverwriteModeMessage::Execute(SyncFilesController* c) {
  if (overwrite_ == c->overwrite_ || !c->strategy_) return;
  if (!c->strategy_->CanChangeOverwriteMode()) return;
  c->overwrite_ = overwrite_;
  c->strategy_->SetOverwriteMode(overwrite_);
}

void ReloadPatternListMessage::Execute(SyncFilesController* c) {
  if (list_ == &c->ignore_list_)
    c->OnIgnoreListUpdated();
  else if (list_ == &c->stream_list_)
    c->OnStreamWhiteListUpdated();
  else
    qv_assert_fatal(!"pattern list of another controller");
}

void ChangeRootFolderMessage::Execute(SyncFilesController* c) {
  c->StopWatching();
  c->root_ = root_;
  c->LoadIgnoreList();
  c->InitFolderIdFile(false);
  c->CreateArchiveFolder();
  c->LoadStreamsList();
  c->tree_->SetRootName(root_);
  if (c->id_file_.GetError() == 0) {
    c->busy_ = false;
    c->StartWatching();
  }
}

void StartPeriodicScanMessage::Execute(SyncFilesController* c) {
  if (c->periodic_scan_running_) return;
  c->periodic_scan_running_ = true;
  c->new_folder_scans_.clear();
  c->QueueJob(new ScanFolderJob(c, c->root_, c->root_, c->journal_));
  c->Journal("started periodic scan for \"%s\"", c->root_.c_str());
}

void NotifyConflictNameMessage::Execute(SyncFilesController* c) {
  if (SyncFileEntry* entry = c->FindEntry(c->MakeRelativePath(full_path_))) c->GetListener()->OnConflictNameSet(entry);
}
