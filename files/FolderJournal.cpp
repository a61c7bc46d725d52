// Folder journals (see FolderJournal.h).
#include "files/FolderJournal.h"

#include <algorithm>

#include "foundation/Clock.h"
#include "foundation/FileUtil.h"
#include "foundation/FoundationSettings.h"
#include "foundation/PathVector.h"
#include "foundation/qvlog.h"

namespace {
// The mask WriteV passes to log_debug, so every journal line also reaches the main log under it.
constexpr uint32_t kJournalMask = 0x8000;
using Lock = ScopedLock<RecursiveMutex>;
}  // namespace

FolderJournal::FolderJournal() = default;

FolderJournal::~FolderJournal() { close(); }

// Read atomically and without journal_mutex_, so rotation can ask for a name while it holds the
// log's mutex.
uint64_t FolderJournal::FolderNumber() { return folder_number_.load(); }

qstring FolderJournal::unused_name(uint32_t seconds) {
  // A second rotation within the same second must not reuse a name whose
  // archive (or staged file) still exists.
  qstring dir = directory();
  qstring name;
  // Each try moves one second on; e.g. folder 7 at second 1000, with "7.1000.journal.zip" present,
  // gives "7.1001.journal".
  for (int tries = 0; tries < 100000; tries++, seconds++) {
    name = string_fmt("%Lu.%u.journal", FolderNumber(), seconds);
    qstring path = string_fmt("%s/%s", dir, name);
    if (is_missing_path(path.c_str()) && is_missing_path(string_fmt("%s.zip", path).c_str()) &&
        is_missing_path(string_fmt("%s.zip.logtozip", path).c_str()))
      break;
  }
  return name;
}

qstring FolderJournal::get_name() { return unused_name(static_cast<uint32_t>(seconds_clock())); }

qstring FolderJournal::get_archive_name() { return string_fmt("%s/%s.zip", directory(), name()); }

std::vector<qstring> FolderJournal::list_archives() {
  qstring pattern = string_fmt("%Lu.*.journal.zip", FolderNumber());
  std::vector<qstring> names;
  get_directory_entries(names, directory().c_str(), pattern.c_str());
  return names;
}

bool FolderJournal::get_archive_time(const qstring& archive_name, uint32_t* seconds) {
  TokenVector parts(archive_name, '.');
  // "7.1000.journal.zip" splits on '.' into exactly four parts, and the second, "1000", is parsed
  // as the time.
  return parts.size() == 4 && parse_archive_time(parts[1].c_str(), seconds);
}

void FolderJournal::Open(uint64_t folder_number, uint16_t short_id) {
  Lock lock(journal_mutex_);
  folder_number_ = folder_number;
  short_id_ = short_id;
  qstring storage = foundation_settings::storage_folder();
  std::vector<qstring> existing;
  get_directory_entries(existing, storage.c_str(), string_fmt("%Lu.*.journal", folder_number).c_str());
  qstring name;
  // The existing journal whose name is greatest by strcmp is reopened instead of starting another
  // file.
  if (!existing.empty()) {
    name = *std::max_element(existing.begin(), existing.end(),
                             [](const qstring& a, const qstring& b) { return strcmp(a.c_str(), b.c_str()) < 0; });
  }
  uint8_t peer_id[20];
  foundation_settings::peer_id(peer_id);
  // The header is set before init and open, so the journal file carries this peer's id.
  set_header("My PeerID", string_fmt("%H", peer_id).c_str());
  init(storage.c_str());
  if (name.empty()) name = unused_name(static_cast<uint32_t>(seconds_clock()));
  open("", name.c_str(), false);
}

void FolderJournal::WriteV(const char* fmt, FmtArgs args) {
  // A folder number of zero means Open has not run yet, so the line is dropped.
  if (folder_number_.load() == 0) {
    qv_assert(!"journal written before it was opened");
    return;
  }
  uint16_t short_id = short_id_.load();
  char* text = vformat_alloc(fmt, args);
  log_debug(kJournalMask, "JOURNAL[%04X]: %s", short_id, text);
  // The main log always gets the line; the journal file gets it only while journaling is enabled.
  if (foundation_settings::enable_journaling()) {
    LogTime now;
    get_time_of_day(&now.seconds, &now.microseconds);
    write_line(&now, text);
  }
  free(text);
}

uint16_t get_folder_log_id(const uint8_t* folder_id, size_t length) {
  // E.g. bytes {0xAB, 0x12, 0x34} give 0x1234; null or fewer than two bytes give 0.
  if (!folder_id || length < 2) return 0;
  return static_cast<uint16_t>(folder_id[length - 2] << 8 | folder_id[length - 1]);
}
