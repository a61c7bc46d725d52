// The log sink (see LogClass.h): file, ring, header, rotation, archiving and
// pruning of archives.
#include "foundation/LogClass.h"

#include <errno.h>
#include <fcntl.h>
#include <minizip/zip.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>

#include "foundation/Clock.h"
#include "foundation/FileUtil.h"
#include "foundation/FoundationSettings.h"
#include "foundation/LogWriter.h"
#include "foundation/PathVector.h"
#include "foundation/Thread.h"
#include "foundation/paths.h"
#include "foundation/qvlog.h"
#include "platform/OSInfo.h"
#include "platform/PrivateFiles.h"

namespace {

constexpr int kVersion[4] = {2, 3, 7, 451};
constexpr size_t kZipBlock = 0x100000;
// Buffered lines beyond this are written by the logging thread itself, so
// that a writer that falls behind cannot let memory grow without bound.
constexpr size_t kMaxPendingBytes = 8 * 1024 * 1024;
std::atomic<bool> g_buffering{false};
using Lock = ScopedLock<RecursiveMutex>;

// Archiver threads in flight, so that tests and shutdown can wait for them.
struct Archivers {
  std::mutex mutex;
  std::condition_variable idle;
  int running = 0;
};
Archivers& archivers() {
  static Archivers* a = new Archivers;
  return *a;
}

void* archiver_thread(void* p) {
  LogClass::zip_worker(static_cast<LogClass::ArchiveJob*>(p));
  Archivers& a = archivers();
  std::lock_guard<std::mutex> lock(a.mutex);
  if (--a.running == 0) a.idle.notify_all();
  return nullptr;
}

}  // namespace

void format_log_timestamp(const LogTime& time, char* out, size_t size) {
  if (time.seconds == 0) {
    int err = static_cast<int>(time.microseconds);
    format_buf(out, size, "timestamp error %d %s", err, strerror(err));
    return;
  }
  time_t t = static_cast<time_t>(time.seconds);
  struct tm tm;
  if (!localtime_r(&t, &tm)) {
    int err = errno;
    format_buf(out, size, "date error %d %s", err, strerror(err));
    return;
  }
  int ms = static_cast<int>(time.microseconds / 1000);
  if (foundation_settings::log_date())
    format_buf(out, size, "%4d%02d%02d %02d:%02d:%02d.%.3d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
               tm.tm_min, tm.tm_sec, ms);
  else
    format_buf(out, size, "%02d:%02d:%02d.%.3d", tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

LogClass::LogClass() = default;

LogClass::~LogClass() {
  if (attached_) log_writer::detach(this);
  {
    Lock lock(mutex_);
    write_pending();
  }
  for (char*& t : ring_texts_) {
    free(t);
    t = nullptr;
  }
}

uint32_t LogClass::get_ttl_days() { return foundation_settings::log_ttl_days(); }
uint64_t LogClass::get_max_size_mb() { return foundation_settings::log_size_mb(); }
qstring LogClass::get_name() { return name(); }

qstring LogClass::get_archive_name() { return free_archive_path(make_path(name_.c_str()).c_str()); }

qstring LogClass::free_archive_path(const char* base) {
  uint32_t n = static_cast<uint32_t>(seconds_clock());
  qstring candidate;
  // Two rotations within one second must not share an archive: the second
  // would replace the first one's staged file or archive and its lines would
  // be lost. An archiver may be at work on a name while it is checked: it
  // creates the archive while the staged file exists and removes the staged
  // file only once the archive is complete (on failure it removes the
  // archive and keeps the staged file). So the staged file is looked at
  // first: when it is missing, a finished archive is already in place for
  // the second look. The other order can miss both, the archive checked just
  // before it was made and the staged file just after it went.
  for (int tries = 0; tries < 100000; tries++, n++) {
    candidate = string_fmt("%s.%u.zip", base, n);
    if (is_missing_path(string_fmt("%s.logtozip", candidate).c_str()) && is_missing_path(candidate.c_str())) break;
  }
  return candidate;
}

void LogClass::on_line(const LogTime*, const char*) {}

std::vector<qstring> LogClass::list_archives() {
  qstring dir = directory();
  qstring pattern = string_fmt("%s.*.zip", name());
  std::vector<qstring> names;
  get_directory_entries(names, dir.c_str(), pattern.c_str());
  return names;
}

uint32_t LogClass::get_max_archives() { return 100; }

bool LogClass::get_archive_time(const qstring& archive_name, uint32_t* seconds) {
  TokenVector parts(archive_name, '.');
  if (parts.size() < 2) return false;
  return parse_archive_time(parts[parts.size() - 2].c_str(), seconds);
}

bool LogClass::parse_archive_time(const char* text, uint32_t* seconds) {
  if (!*text) return false;
  uint64_t v = 0;
  for (; *text; text++) {
    if (*text < '0' || *text > '9') return false;
    v = v * 10 + static_cast<uint64_t>(*text - '0');
    if (v > 0xFFFFFFFFull) return false;
  }
  *seconds = static_cast<uint32_t>(v);
  return true;
}

void LogClass::init(const char* directory) {
  Lock lock(mutex_);
  set_header("version", string_fmt("%d.%d.%d.%d", kVersion[0], kVersion[1], kVersion[2], kVersion[3]).c_str());
  OSInfo os = OSInfo::get();
  set_header(
      "platform",
      string_fmt("%S %S %S %S", os.name.c_str(), os.node.c_str(), os.release.c_str(), os.version.c_str()).c_str());
  directory_ = directory;
}

qstring LogClass::make_path(const char* name) {
  Lock lock(mutex_);
  return string_fmt("%s/%s", directory_, name);
}

bool LogClass::open(const char* directory, const char* name, bool force) {
  FILE* stream = nullptr;
  bool real_file = false;
  qstring path;
  if (!name || !*name) {
    Lock lock(mutex_);
    name_.clear();
  } else if (strcmp(name, "_") == 0 && !force) {
    stream = stderr;
  } else {
    {
      Lock lock(mutex_);
      if (directory && *directory) directory_ = directory;
      qv_assert_fatal(!directory_.empty());
      name_ = name;
    }
    path = make_path(name);
    // Never through a link planted under the name, and never a pipe that
    // would hold every log call. Only the owner reads it: it names files and
    // peers.
    int fd = open_regular_file(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
    stream = fd >= 0 ? fdopen(fd, "a") : nullptr;
    if (!stream) {
      int err = errno;
      if (fd >= 0) ::close(fd);
      if (has_file()) {
        log_error("Can't open log file '%s':  %d %s", path, err, regular_file_error_text(err));
        return false;
      }
    } else {
      real_file = true;
    }
  }
  Lock lock(mutex_);
  // What waits belongs to the file it was logged for.
  write_pending();
  if (file_ && file_ != stderr) fclose(file_);
  file_ = stream;
  buffered_ = false;
  if (real_file) {
    int64_t size = -1;
    if (!get_file_size(path.c_str(), &size) || size == 0) {
      CharBuffer block;
      block.append("\xEF\xBB\xBF", 3);
      for (const auto& entry : header_) block.append_fmt("%S: %S\n", entry.first, entry.second);
      fwrite(block.begin(), 1, static_cast<size_t>(block.size()), file_);
      fflush(file_);
      size = block.size();
    }
    if (g_buffering.load() && !attached_) attached_ = log_writer::attach(this);
    buffered_ = attached_ && g_buffering.load();
    position_ = size > 0 ? static_cast<uint64_t>(size) : 0;
  }
  return true;
}

void LogClass::close() {
  Lock lock(mutex_);
  write_pending();
  if (file_ && file_ != stderr) fclose(file_);
  file_ = nullptr;
}

void LogClass::append(const char* text, int64_t length) {
  if (!text) return;
  size_t len = length < 0 ? strlen(text) : static_cast<size_t>(length);
  char* copy = static_cast<char*>(malloc(len + 1));
  memcpy(copy, text, len);
  copy[len] = 0;
  char* replaced;
  {
    Lock lock(mutex_);
    LogTime now;
    get_time_of_day(&now.seconds, &now.microseconds);
    if (file_) write_line(&now, copy);
    replaced = ring_texts_[ring_position_];
    ring_texts_[ring_position_] = copy;
    ring_ticks_[ring_position_] = static_cast<uint32_t>(get_milliseconds());
    ring_times_[ring_position_] = now.seconds ? now.seconds : seconds_clock();
    ring_position_ = (ring_position_ + 1) % kRingSize;
    if (ring_position_ == reader_cursor_) reader_cursor_ = -1;
    if (ring_count_ < kRingSize) ring_count_++;
    lines_stored_++;
  }
  free(replaced);
}

void LogClass::write_line(const LogTime* time, const char* text) {
  Lock lock(mutex_);
  if (file_) {
    if (buffered_) {
      buffer_line(time, text);
    } else {
      if (time) {
        char stamp[128];
        format_log_timestamp(*time, stamp, sizeof stamp);
        fprintf(file_, "[%s] %s\n", stamp, text);
      } else {
        fprintf(file_, "%s\n", text);
      }
      fflush(file_);
    }
    if (needs_rotation()) rotate(true);
  }
  on_line(time, text);
}

void LogClass::buffer_line(const LogTime* time, const char* text) {
  const size_t before = pending_.size();
  if (time) {
    // The date and time of day change once a second; only the milliseconds
    // are formatted for every line.
    const bool dated = foundation_settings::log_date();
    if (time->seconds == 0) {
      char stamp[128];
      format_log_timestamp(*time, stamp, sizeof stamp);
      pending_.append("[").append(stamp).append("] ");
    } else {
      if (time->seconds != stamp_second_ || dated != stamp_dated_) {
        char stamp[128];
        format_log_timestamp(LogTime{time->seconds, 0}, stamp, sizeof stamp);
        size_t length = strlen(stamp);
        // Cut the "000" of the milliseconds.
        length = length >= 3 ? length - 3 : 0;
        memcpy(stamp_prefix_, stamp, std::min(length, sizeof stamp_prefix_ - 1));
        stamp_prefix_[std::min(length, sizeof stamp_prefix_ - 1)] = 0;
        stamp_second_ = time->seconds;
        stamp_dated_ = dated;
      }
      const int ms = static_cast<int>(time->microseconds / 1000);
      const char digits[3] = {static_cast<char>('0' + ms / 100 % 10), static_cast<char>('0' + ms / 10 % 10),
                              static_cast<char>('0' + ms % 10)};
      pending_.append("[").append(stamp_prefix_).append(digits, 3).append("] ");
    }
  }
  pending_.append(text).append("\n");
  position_ += pending_.size() - before;
  if (before == 0) log_writer::note_pending();
  if (pending_.size() >= kMaxPendingBytes) {
    write_pending();
  } else if (!wake_sent_ && pending_.size() >= log_writer::kWakeBytes) {
    wake_sent_ = true;
    log_writer::wake();
  }
}

void LogClass::write_pending() {
  if (pending_.empty()) return;
  if (file_ && file_ != stderr) {
    const int fd = fileno(file_);
    const char* p = pending_.data();
    size_t left = pending_.size();
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  pending_.clear();
  wake_sent_ = false;
}

void LogClass::flush() {
  Lock lock(mutex_);
  write_pending();
}

void LogClass::flush_on_crash() {
  for (int i = 0; i < 50; i++) {
    if (mutex_.try_lock()) {
      write_pending();
      mutex_.unlock();
      return;
    }
    timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
  }
}

void LogClass::set_buffering(bool on) { g_buffering.store(on); }

void LogClass::set_header(const char* key, const char* value) {
  Lock lock(mutex_);
  header_[qstring(key)] = qstring(value);
}

bool LogClass::needs_rotation() {
  if (!file_ || file_ == stderr || directory_.empty()) return false;
  uint64_t max_mb = get_max_size_mb();
  if (max_mb == 0) return false;
  if (buffered_) return position_ > (max_mb << 20);
  off_t position = ftello(file_);
  if (position < 0) return false;
  return static_cast<uint64_t>(position) > (max_mb << 20);
}

void LogClass::rotate(bool detached) {
  Lock lock(mutex_);
  write_pending();
  if (file_ && file_ != stderr) fclose(file_);
  file_ = nullptr;
  prune_archives();
  archive_current(detached);
  qstring next = get_name();
  open("", next.c_str(), false);
}

void LogClass::prune_archives() {
  // Byte order of the names (std::string compares as unsigned bytes).
  std::vector<std::string> names;
  for (const qstring& name : list_archives()) names.emplace_back(name.c_str());
  std::sort(names.begin(), names.end());
  if (!names.empty() && names.size() + 1 > get_max_archives()) {
    unlink(make_path(names.front().c_str()).c_str());
    names.erase(names.begin());
  }
  int64_t cutoff = seconds_clock() - static_cast<int64_t>(get_ttl_days()) * 86400;
  for (size_t i = names.size(); i-- > 0;) {
    uint32_t t = 0;
    if (get_archive_time(qstring(names[i].c_str()), &t) && static_cast<int64_t>(t) < cutoff)
      unlink(make_path(names[i].c_str()).c_str());
  }
}

void LogClass::archive_current(bool detached) {
  qstring path = make_path(name_.c_str());
  if (get_ttl_days() == 0) {
    unlink(path.c_str());
    return;
  }
  qstring staged = string_fmt("%s.logtozip", get_archive_name());
  if (rename(path.c_str(), staged.c_str()) != 0) return;
  start_archiver(new ArchiveJob{staged, name_}, detached);
}

void LogClass::start_archiver(ArchiveJob* job, bool detached) {
  if (detached) {
    Archivers& a = archivers();
    {
      std::lock_guard<std::mutex> lock(a.mutex);
      a.running++;
    }
    if (create_detached_thread(archiver_thread, job) == 0) return;
    std::lock_guard<std::mutex> lock(a.mutex);
    if (--a.running == 0) a.idle.notify_all();
  }
  // No thread (or none wanted): compress here rather than leave the file.
  zip_worker(job);
}

void LogClass::wait_for_archivers() {
  Archivers& a = archivers();
  std::unique_lock<std::mutex> lock(a.mutex);
  a.idle.wait(lock, [&] { return a.running == 0; });
}

void LogClass::zip_worker(ArchiveJob* job) {
  qstring archive = qstring::adopt(strip_extension(job->staged_path.c_str()));
  if (is_regular_file(archive.c_str()) && unlink(archive.c_str()) != 0) {
    delete job;
    return;
  }
  FILE* in = fopen(job->staged_path.c_str(), "rbe");
  if (!in) {
    delete job;
    return;
  }
  int64_t size = 0;
  get_file_size(job->staged_path.c_str(), &size);
  bool ok = false;
  // Made private first: the archive library creates its file for anyone to
  // read, and keeps the mode of one that is there.
  zipFile zip = MakePrivateFile(archive.c_str()) ? zipOpen64(archive.c_str(), APPEND_STATUS_CREATE) : nullptr;
  if (zip) {
    zip_fileinfo info = {};
    time_t now = time(nullptr);
    struct tm tm;
    if (localtime_r(&now, &tm)) {
      info.tmz_date.tm_sec = static_cast<uInt>(tm.tm_sec);
      info.tmz_date.tm_min = static_cast<uInt>(tm.tm_min);
      info.tmz_date.tm_hour = static_cast<uInt>(tm.tm_hour);
      info.tmz_date.tm_mday = static_cast<uInt>(tm.tm_mday);
      info.tmz_date.tm_mon = static_cast<uInt>(tm.tm_mon);
      info.tmz_date.tm_year = static_cast<uInt>(tm.tm_year + 1900);
    }
    int large = size >= 0xFFFFFFFFll ? 1 : 0;
    // The fastest level: a busy daemon rotates its log every few seconds,
    // and the strongest level spent more processor time on the archives
    // than the daemon on its files, for archives only a little smaller.
    ok = zipOpenNewFileInZip64(zip, job->entry_name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                               Z_BEST_SPEED, large) == ZIP_OK;
    if (ok) {
      char* block = static_cast<char*>(malloc(kZipBlock));
      for (;;) {
        size_t n = fread(block, 1, kZipBlock, in);
        if (n > 0 && zipWriteInFileInZip(zip, block, static_cast<unsigned>(n)) != ZIP_OK) {
          ok = false;
          break;
        }
        if (n < kZipBlock) break;
      }
      free(block);
      if (ferror(in)) ok = false;
      if (zipCloseFileInZip(zip) != ZIP_OK) ok = false;
    }
    if (zipClose(zip, nullptr) != ZIP_OK) ok = false;
  }
  fclose(in);
  // The staged file goes only once its archive is complete; otherwise the
  // archive goes and the next start's leftover pass tries again.
  if (ok)
    unlink(job->staged_path.c_str());
  else
    unlink(archive.c_str());
  delete job;
}

void LogClass::process_leftovers() {
  Lock lock(mutex_);
  if (directory_.empty()) return;
  std::vector<qstring> staged;
  get_directory_entries(staged, directory_.c_str(), "*.logtozip");
  for (const qstring& entry : staged)
    start_archiver(new ArchiveJob{string_fmt("%s/%s", directory_, entry), name_}, true);
}

void LogClass::hand_over(int index, LineCallback callback, void* context, bool* go_on) {
  time_t t = static_cast<time_t>(ring_times_[index]);
  struct tm tm = {};
  localtime_r(&t, &tm);
  char* line = format_alloc("[%.2d:%.2d:%.2d]  %s", tm.tm_hour, tm.tm_min, tm.tm_sec,
                            ring_texts_[index] ? ring_texts_[index] : "");
  *go_on = callback(context, line);
  free(line);
}

void LogClass::dump_ring(LineCallback callback, void* context) {
  Lock lock(mutex_);
  bool go_on = true;
  int start = ring_count_ == kRingSize ? ring_position_ : 0;
  int n = ring_count_ == kRingSize ? kRingSize : ring_position_;
  for (int k = 0; k < n; k++) {
    hand_over((start + k) % kRingSize, callback, context, &go_on);
    if (!go_on) return;
  }
  callback(context, nullptr);
}

void LogClass::read_new_lines(LineCallback callback, void* context) {
  Lock lock(mutex_);
  if (ring_count_ == 0 || ring_position_ == reader_cursor_) {
    callback(context, nullptr);
    return;
  }
  int start;
  int n;
  if (reader_cursor_ == -1) {
    start = ring_count_ == kRingSize ? ring_position_ : 0;
    n = static_cast<int>(ring_count_);
  } else {
    start = (reader_cursor_ + 1) % kRingSize;
    n = (ring_position_ - start + kRingSize) % kRingSize;
  }
  for (int k = 0; k < n; k++) {
    int index = (start + k) % kRingSize;
    bool go_on = true;
    hand_over(index, callback, context, &go_on);
    if (!go_on) {
      // The refused line comes again next time. Refusing the very first line
      // of a fresh read keeps "from the oldest": the line before it could be
      // the write position itself, which reads as "nothing new".
      if (!(k == 0 && reader_cursor_ == -1)) reader_cursor_ = (index - 1 + kRingSize) % kRingSize;
      return;
    }
  }
  reader_cursor_ = (ring_position_ - 1 + kRingSize) % kRingSize;
  callback(context, nullptr);
}

void LogClass::read_lines_after(uint64_t* position, LineCallback callback, void* context) {
  Lock lock(mutex_);
  uint64_t oldest = lines_stored_ - ring_count_;
  uint64_t next = *position < oldest ? oldest : *position;
  // A position from the future (another process's count) reads everything.
  if (next > lines_stored_) next = oldest;
  for (; next < lines_stored_; next++) {
    // Line n sits this far behind the write position.
    uint64_t behind = lines_stored_ - next;
    int index = static_cast<int>((ring_position_ + kRingSize - static_cast<int>(behind)) % kRingSize);
    bool go_on = true;
    hand_over(index, callback, context, &go_on);
    if (!go_on) {
      *position = next;
      return;
    }
  }
  *position = next;
  callback(context, nullptr);
}

uint32_t LogClass::ring_count() {
  Lock lock(mutex_);
  return ring_count_;
}
qstring LogClass::name() {
  Lock lock(mutex_);
  return name_;
}
qstring LogClass::directory() {
  Lock lock(mutex_);
  return directory_;
}
bool LogClass::has_file() {
  Lock lock(mutex_);
  return file_ != nullptr;
}
bool LogClass::header_empty() {
  Lock lock(mutex_);
  return header_.empty();
}
