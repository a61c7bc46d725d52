// A folder's journal: one time-stamped line per notable event of the folder's
// files, in "<folder number>.<creation time>.journal" in the storage folder,
// rotated into ZIP archives like the main log; every line also goes to the
// main log as "JOURNAL[%04X]: ...".
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "foundation/LogClass.h"
#include "foundation/strfmt.h"

class FolderJournal : public LogClass {
 public:
  FolderJournal();
  // Closes the journal file.
  ~FolderJournal() override;

  uint32_t get_ttl_days() override { return 30; }
  // "%Lu.%u.journal" of the folder number and the seconds clock.
  qstring get_name() override;
  // The storage folder, "/", the current journal name and ".zip".
  qstring get_archive_name() override;
  void on_line(const LogTime*, const char*) override {}
  // The storage folder's "%Lu.*.journal.zip" of this folder.
  std::vector<qstring> list_archives() override;
  // The creation time in "<number>.<time>.journal.zip".
  bool get_archive_time(const qstring& archive_name, uint32_t* seconds) override;

  // Reuses the folder's journal file when one exists, else starts a new one.
  void Open(uint64_t folder_number, uint16_t short_id);

  template <typename... A>
  void Write(const char* fmt, const A&... args) {
    auto a = fmt_args(args...);
    WriteV(fmt, a.view());
  }
  void WriteV(const char* fmt, FmtArgs args);

  uint64_t FolderNumber();

 private:
  qstring unused_name(uint32_t seconds);

  // Serialises Open; the number and id are read without it, since rotation
  // asks for the name while it holds the log's own mutex.
  RecursiveMutex journal_mutex_;
  std::atomic<uint64_t> folder_number_{0};
  std::atomic<uint16_t> short_id_{0};
};

// The folder's log id: the last two bytes of its identifier, the second to
// last as the high byte.
uint16_t get_folder_log_id(const uint8_t* folder_id, size_t length);
