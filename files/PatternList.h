// Lists of wildcard patterns kept in a small text file the user may edit
// (ignore list, stream white list, debounce delays): the list re-reads its
// file when it changed and answers whether a path matches one of its patterns.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "files/PathSpans.h"
#include "foundation/Mutex.h"
#include "foundation/PathVector.h"
#include "foundation/templates.h"

// One pattern: its components (split at "/", empty ones dropped, absolute when
// it began with "/") and the shape flags that allow a cheap pre-test.
class PatternListEntry : public PathVector {
 public:
  // With `trim`, leading and trailing blanks, tabs, CRs and LFs are removed
  // first. A pattern without any component is reported and matches nothing.
  PatternListEntry(const qstring& root, const qstring& text, bool trim);

  // Whether the entry matches the path given as its components.
  bool Matches(const NameSpan* components, size_t count) const;

  bool single_name = false;     // one component, not anchored by a leading "/"
  bool folder_only = false;     // written with a trailing "/"
  bool plain_name = false;      // single name without "*" or "?"
  bool extension_form = false;  // "*.ext" with no further "*"
  bool prefix_form = false;     // "abc*": the first "*" is the last byte
  qstring root;                 // the owning list's root: folder-only entries test the disk

 private:
  bool NameMatches(const NameSpan& component) const;
  // root + "/" + the first `count` components is a directory on disk.
  bool IsFolderOnDisk(const NameSpan* components, size_t count) const;
};

class PatternList;

// Told after a list has re-read its file. Called with the list's mutex held:
// it must not wait for another thread that uses the list.
class PatternListCallback {
 public:
  virtual ~PatternListCallback() = default;
  virtual void ReloadPatternList(PatternList* list) = 0;
};

class PatternList {
 public:
  // An inert list: no root, the given file name; Init makes it active.
  explicit PatternList(const char* list_file_name);
  // Stores the root and the list file; reads nothing yet.
  PatternList(const qstring& root, const qstring& list_file, bool read_from_file);
  virtual ~PatternList() = default;
  PatternList(const PatternList&) = delete;
  PatternList& operator=(const PatternList&) = delete;

  // Makes the list active over `root`. The built-in patterns are installed
  // first, so a list whose file cannot be written or read still refuses the
  // system's own names; then, when reading from file, the file is read.
  void Init(const qstring& root, const qstring& list_file, bool read_from_file);
  // Re-reads the list file when its time or size changed: at most once per
  // 5 seconds of the seconds clock unless forced. A missing file is created
  // with the default text.
  void Refresh(bool force);

  // Whether the path (components split at "/") matches an entry; *position
  // receives the index of the first matching entry in list order. Every match
  // refreshes the list first.
  bool Match(const char* path, uint64_t* position);
  bool Matches(const char* path) { return Match(path, nullptr); }
  bool MatchPath(const PathVector& path);

  // Appends one pattern (trimmed). Dropped again when the file is re-read.
  void AddPattern(const qstring& text);
  // Removes every entry with the same absolute flag and components as the
  // text (shape flags and a trailing "/" are not compared); true when any was.
  bool RemovePattern(const qstring& text);
  // Adds or removes "*" + suffix for each placeholder suffix of selective
  // sync, in the given order.
  void SetPlaceholderPatterns(bool add, const std::vector<qstring>& suffixes);
  // When reading from file: the list file becomes the UTF-8 byte-order mark
  // followed by the text (0644 less the umask; 0600 when `owner_only`, for a
  // list among the state files).
  void WriteDefaultFile(const char* text, bool owner_only = false);

  void SetCallback(PatternListCallback* callback);
  const qstring& GetRoot() const { return root_; }
  const qstring& GetListFile() const { return list_file_; }
  // A copy of the entries in list order (for inspection).
  std::vector<PatternListEntry> GetEntries();

 protected:
  // Writes the list file with the list's default text.
  virtual void CreateDefaultFile() = 0;
  // Appends the patterns every list of this kind holds.
  virtual void AddBuiltinPatterns() = 0;
  // Parses the file text: one pattern a line; lines end at LF or CR (a run of
  // them is one end), the first NUL ends the text; empty lines and lines
  // whose first byte is "#" are skipped.
  virtual void Load(const char* text, size_t length);
  // Appends an entry made with the list's root, or with the given one.
  void AddEntry(const qstring& text, bool trim) { AddEntry(root_, text, trim); }
  void AddEntry(const qstring& root, const qstring& text, bool trim);
  size_t EntryCount() const { return entries_.size(); }

  RecursiveMutex mutex_;

 private:
  bool MatchSpans(const NameSpan* components, size_t count, uint64_t* position);

  qstring root_;
  qstring list_file_;
  int64_t file_time_ = -1;
  int64_t file_size_ = 0;
  std::atomic<int64_t> last_check_{0};
  std::vector<PatternListEntry> entries_;
  bool read_from_file_ = true;
  PatternListCallback* callback_ = nullptr;
};
