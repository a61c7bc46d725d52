// The profiler's writer thread: it appends the queued samples to
// "profiler.dat" and rotates the file.
#include "core/ProfilerWriter.h"

#include <cstdlib>
#include <cstring>

#include "foundation/Clock.h"
#include "foundation/Event.h"
#include "foundation/qvlog.h"
#include "foundation/strfmt.h"
#include "platform/PrivateFiles.h"
#include "runtime/settings.h"
#include "transfer/SyncHandle.h"

// ---------------------------------------------------------------------------
// ProfilerWriter

ProfilerWriter::ProfilerWriter(const char* path, int64_t now) : path_(path ? path : ""), last_rotation_(now) {
  buffer_ = static_cast<char*>(malloc(kBufferSize));
  qv_assert(buffer_ != nullptr);
}

ProfilerWriter::~ProfilerWriter() {
  if (handle_) handle_->Close();
  free(buffer_);
}

bool ProfilerWriter::is_open() const { return handle_ && handle_->IsOpen(); }

void ProfilerWriter::PutTimeLine(int64_t now) {
  if (!buffer_ || used_ >= kBufferSize) return;
  used_ += static_cast<size_t>(format_buf(buffer_ + used_, kBufferSize - used_, "%Lu\r\n", static_cast<uint64_t>(now)));
}

// A new, still empty file becomes its owner's alone, as every file of the
// storage folder.
bool ProfilerWriter::OpenNew() {
  handle_ = SyncHandle::Create(path_, HANDLE_FILE);
  if (!handle_->Open(OPEN_CREATE_NEW)) return false;
  MakePrivateFile(path_.c_str());
  return true;
}

void ProfilerWriter::Open(int64_t now) {
  if (!OpenNew()) log_error("Profiler: can't open %s: error %d", path_.c_str(), handle_->GetError());
  PutTimeLine(now);
}

void ProfilerWriter::Write(const std::vector<ProfilerMessagePtr>& samples) {
  if (!buffer_) return;
  for (const ProfilerMessagePtr& m : samples) {
    if (used_ < kBufferSize) used_ += m->Format(buffer_ + used_, kBufferSize - used_);
    if (used_ > kFlushAbove) Flush();
  }
}

void ProfilerWriter::Flush() {
  if (!is_open() || used_ == 0) return;
  int64_t written = handle_->Write(buffer_, used_);
  if (written != static_cast<int64_t>(used_))
    log_error("Profiler: write to %s failed: error %d", path_.c_str(), handle_->GetError());
  used_ = 0;
}

void ProfilerWriter::RotateIfDue(int64_t now) {
  if (now - last_rotation_ >= kRotateSeconds) Rotate(now);
}

void ProfilerWriter::Rotate(int64_t now) {
  Flush();
  PutTimeLine(now);
  if (is_open()) {
    handle_->Close();
    qstring old = path_;
    old += ".old";
    if (!move_file(path_.c_str(), old.c_str()))
      log_error("Profiler: can't move %s to %s: error %d", path_.c_str(), old.c_str(), last_error());
    if (!OpenNew()) log_error("Profiler: can't open %s: error %d", path_.c_str(), handle_->GetError());
  }
  last_rotation_ = now;
}

// ---------------------------------------------------------------------------
// ProfilerThread

ProfilerThread* ProfilerThread::Instance() {
  // Never destroyed, like the queue it empties.
  static ProfilerThread* instance = new ProfilerThread();
  return instance;
}

void ProfilerThread::SetPathForTest(const char* path) { path_override_ = path ? path : ""; }

bool ProfilerThread::Start(Thread* handle) {
  if (handle->running.load()) return true;
  if (!path_override_.empty()) {
    path_ = path_override_;
  } else {
    char* p = GetStorageFileRealPath("profiler.dat");
    path_ = p ? p : "";
    free(p);
  }
  stop_.store(false, std::memory_order_release);
  Profiler::OpenQueue();
  if (AlertableThread::Start(handle)) return true;
  Profiler::CloseQueue();
  return false;
}

void ProfilerThread::Stop(Thread* handle) {
  AlertableThread::Stop(handle);
  Profiler::CloseQueue();
}

int ProfilerThread::Run() {
  // Rotation counts from the opening of the file, so a writer started long
  // after the object was made does not rotate at its first turn.
  int64_t now = seconds_clock();
  ProfilerWriter writer(path_.c_str(), now);
  writer.Open(now);
  while (!IsStopping()) {
    WaitForEvent(alert_event_, 2000);
    writer.Write(Profiler::TakeQueue());
    writer.RotateIfDue(seconds_clock());
  }
  // Samples that ended before the stop request still reach the file.
  writer.Write(Profiler::TakeQueue());
  writer.Flush();
  return 0;
}
