// A log sink: time-stamped lines into a file, the last 512 lines in memory for
// the user interface, rotation by size into ZIP archives made on a short-lived
// thread, and pruning of old archives. The main log and every folder journal
// are one of these. With buffering on (the daemon's choice; off by default)
// a line is copied into the log's buffer and the log writer thread
// (LogWriter.h) writes it out with the lines around it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "foundation/Mutex.h"
#include "foundation/templates.h"

// A time of day: seconds and microseconds. Seconds 0 means the time could not
// be read, and the microseconds then hold the error number.
struct LogTime {
  int64_t seconds = 0;
  int64_t microseconds = 0;
};

// The time stamp of a line: "%4d%02d%02d %02d:%02d:%02d.%.3d", or only the
// time of day when "gui.log_date" is off, or an error text.
void format_log_timestamp(const LogTime& time, char* out, size_t size);

class LogClass {
 public:
  static constexpr int kRingSize = 512;
  // Called with (context, line) for each line and once with null at the end;
  // returns true to go on.
  using LineCallback = bool (*)(void* context, const char* line);

  struct ArchiveJob {
    qstring staged_path;
    qstring entry_name;
  };

  LogClass();
  // Releases the ring and the header; the file is left open (see close()).
  virtual ~LogClass();
  LogClass(const LogClass&) = delete;
  LogClass& operator=(const LogClass&) = delete;

  // "log_ttl": days an archive is kept; 0 deletes a rotated file instead.
  virtual uint32_t get_ttl_days();
  // "log_size": rotation threshold in MiB; 0 switches rotation off.
  virtual uint64_t get_max_size_mb();
  // The name the file is reopened under after a rotation.
  virtual qstring get_name();
  // Full path of the next archive: directory/name.<clock>.zip.
  virtual qstring get_archive_name();
  // Called with every line written through write_line.
  virtual void on_line(const LogTime* time, const char* text);
  // Names (no directory) of this log's archives.
  virtual std::vector<qstring> list_archives();
  virtual uint32_t get_max_archives();
  // The time an archive name carries, for removal by age; false when none.
  virtual bool get_archive_time(const qstring& archive_name, uint32_t* seconds);

  // Sets the "version" and "platform" header entries and the directory.
  void init(const char* directory);
  // Opens `name` in `directory` (or the stored one) for appending; "_" is
  // standard error, an empty name means no file. False when the file cannot
  // be opened while another is open (which then stays in use).
  bool open(const char* directory, const char* name, bool force);
  // Closes the file (not standard error).
  void close();
  // Stores one line in the ring and writes it to the file.
  void append(const char* text, int64_t length = -1);
  // Writes one line to the file only; a null time writes no time stamp.
  void write_line(const LogTime* time, const char* text);
  void set_header(const char* key, const char* value);
  // Closes, prunes, archives and reopens the file; the archive is made on a
  // detached thread when `detached` is set.
  void rotate(bool detached);
  // Finishes the archives of staged files left by an earlier exit.
  void process_leftovers();
  void dump_ring(LineCallback callback, void* context);
  void read_new_lines(LineCallback callback, void* context);
  // The lines after `*position` (a count of lines ever stored; 0 for a new
  // reader) that the ring still holds, oldest first, ending with a null
  // line; `*position` moves past those handed over. Each reader keeps its
  // own position, so readers do not take lines from one another.
  void read_lines_after(uint64_t* position, LineCallback callback, void* context);
  qstring make_path(const char* name);

  uint32_t ring_count();
  qstring name();
  qstring directory();
  bool has_file();
  bool header_empty();

  // Whether logs that open a file from now on buffer their lines.
  static void set_buffering(bool on);
  // Writes the buffered lines to the file.
  void flush();
  // The same from a fatal signal handler: skipped when another thread holds
  // the log past a short wait.
  void flush_on_crash();

  // Compresses one staged file into its archive; frees the job.
  static void zip_worker(ArchiveJob* job);
  // Waits until every archiver thread started so far has finished.
  static void wait_for_archivers();

 protected:
  bool needs_rotation();
  void prune_archives();
  void archive_current(bool detached);
  // Decimal digits only, at most 2^32 - 1.
  static bool parse_archive_time(const char* text, uint32_t* seconds);
  // The first of base.<n>.zip with n = the clock, the clock + 1, ... whose
  // archive and staged file are both free.
  qstring free_archive_path(const char* base);

  RecursiveMutex mutex_;

 private:
  void hand_over(int index, LineCallback callback, void* context, bool* go_on);
  // Under the mutex: writes and empties the buffer.
  void write_pending();
  // Under the mutex: "[stamp] text\n" into the buffer.
  void buffer_line(const LogTime* time, const char* text);
  static void start_archiver(ArchiveJob* job, bool detached);

  uint32_t ring_count_ = 0;
  int32_t ring_position_ = 0;
  int32_t reader_cursor_ = -1;
  uint64_t lines_stored_ = 0;
  qstring name_;
  qstring directory_;
  FILE* file_ = nullptr;
  // Buffering: the lines not yet written, the file's size with them, whether
  // the writer was woken for them, whether the writer holds this log.
  bool buffered_ = false;
  std::string pending_;
  uint64_t position_ = 0;
  bool wake_sent_ = false;
  bool attached_ = false;
  // The time stamp's text up to its seconds, for the second it was made in.
  int64_t stamp_second_ = 0;
  bool stamp_dated_ = false;
  char stamp_prefix_[64] = {};
  char* ring_texts_[kRingSize] = {};
  uint32_t ring_ticks_[kRingSize] = {};
  int64_t ring_times_[kRingSize] = {};
  Map<qstring, qstring> header_;
};
