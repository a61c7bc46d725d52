// Pattern lists: parsing the list file, refreshing it when it changes, and
// matching paths. Matching runs for every watcher event and scanned file, so
// it splits the path into byte ranges without copying and pre-tests each
// entry by its shape before the wildcard match.
#include "files/PatternList.h"

#include <cstring>

#include "foundation/Clock.h"
#include "foundation/FileGuard.h"
#include "foundation/FileUtil.h"
#include "foundation/Wildcard.h"
#include "foundation/strutil.h"

namespace {

// The list file is re-examined at most this often unless forced.
constexpr int64_t kRefreshSeconds = 5;

// Compares a run of bytes with a pattern run in which "?" matches any byte.
bool equal_with_any(const char* text, const char* pattern, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (pattern[i] != text[i] && pattern[i] != '?') return false;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Entries

PatternListEntry::PatternListEntry(const qstring& list_root, const qstring& text, bool trim) : root(list_root) {
  qstring t = trim ? string_trim(text) : text;
  split(t);
  if (tokens.empty()) {
    qv_assert(!"pattern without components");
    return;
  }
  single_name = !t.empty() && t[0] != '/' && tokens.size() == 1;
  folder_only = !t.empty() && t[t.size() - 1] == '/';
  if (!single_name) return;
  const qstring& name = tokens[0];
  bool wild = name.find_first_of("*?") != std::string::npos;
  plain_name = !wild;
  if (!wild || name.size() < 3) return;
  extension_form = name[0] == '*' && name[1] == '.' && name.find('*', 2) == std::string::npos;
  prefix_form = !extension_form && name.find('*') == name.size() - 1;
}

bool PatternListEntry::NameMatches(const NameSpan& c) const {
  const qstring& name = tokens[0];
  if (plain_name) return c.length == name.size() && memcmp(c.bytes, name.data(), c.length) == 0;
  if (extension_form) {
    // "*" then a tail without stars: the component must end with the tail.
    size_t tail = name.size() - 1;
    if (c.length < tail || !equal_with_any(c.bytes + c.length - tail, name.data() + 1, tail)) return false;
  } else if (prefix_form) {
    size_t head = name.size() - 1;
    if (c.length < head || !equal_with_any(c.bytes, name.data(), head)) return false;
  }
  return wildcard_match_n(name.data(), name.size(), c.bytes, c.length);
}

bool PatternListEntry::IsFolderOnDisk(const NameSpan* components, size_t count) const {
  qstring path = root;
  for (size_t i = 0; i < count; i++) {
    path += '/';
    path.append(components[i].bytes, components[i].length);
  }
  return is_directory(path.c_str());
}

bool PatternListEntry::Matches(const NameSpan* components, size_t count) const {
  if (tokens.empty()) return false;
  if (single_name) {
    for (size_t i = 0; i < count; i++) {
      if (!NameMatches(components[i])) continue;
      // Only the first matching component is tried against the disk.
      return !folder_only || IsFolderOnDisk(components, i + 1);
    }
    return false;
  }
  // Anchored at the root: the leading components match one by one; whatever
  // lies below a matched folder is free.
  if (count < tokens.size()) return false;
  for (size_t i = 0; i < tokens.size(); i++) {
    const qstring& name = tokens[i];
    if (!wildcard_match_n(name.data(), name.size(), components[i].bytes, components[i].length)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// The list

PatternList::PatternList(const char* list_file_name) : list_file_(list_file_name) {}

PatternList::PatternList(const qstring& root, const qstring& list_file, bool read_from_file)
    : root_(root), list_file_(list_file), read_from_file_(read_from_file) {}

void PatternList::Init(const qstring& root, const qstring& list_file, bool read_from_file) {
  {
    ScopedLock<RecursiveMutex> lock(mutex_);
    root_ = root;
    list_file_ = list_file;
    read_from_file_ = read_from_file;
    file_time_ = -1;
    file_size_ = 0;
    last_check_ = 0;
    // A list read from its file would be rebuilt by the first successful read
    // anyway; installing the built-ins now means that a list file which cannot
    // be written or read never leaves ".sync" and the temporary names exposed.
    if (read_from_file_) entries_.clear();
    AddBuiltinPatterns();
  }
  if (read_from_file) Refresh(false);
}

void PatternList::Refresh(bool force) {
  if (!read_from_file_ || root_.empty()) return;
  int64_t now = seconds_clock();
  if (!force && now - last_check_.load() < kRefreshSeconds) return;
  ScopedLock<RecursiveMutex> lock(mutex_);
  last_check_ = now;
  if (!is_regular_file(list_file_.c_str())) CreateDefaultFile();
  struct stat st;
  if (lstat_path(list_file_.c_str(), &st) != 0) return;
  if (st.st_mtime == file_time_ && st.st_size == file_size_) return;
  file_time_ = st.st_mtime;
  file_size_ = st.st_size;
  entries_.clear();
  AddBuiltinPatterns();
  size_t length = 0;
  if (char* text = load_file(list_file_.c_str(), &length, 0)) {
    const char* body = text;
    if (length >= 3 && memcmp(body, "\xEF\xBB\xBF", 3) == 0) {
      body += 3;
      length -= 3;
    }
    Load(body, length);
    free(text);
  }
  if (callback_) callback_->ReloadPatternList(this);
}

void PatternList::Load(const char* text, size_t length) {
  const char* end = text + strnlen(text, length);
  const char* p = text;
  while (p < end) {
    const char* line_end = p;
    while (line_end < end && *line_end != '\n' && *line_end != '\r') line_end++;
    if (line_end > p && *p != '#') AddEntry(qstring(p, static_cast<size_t>(line_end - p)), true);
    p = line_end;
    while (p < end && (*p == '\n' || *p == '\r')) p++;
  }
}

void PatternList::AddEntry(const qstring& root, const qstring& text, bool trim) {
  entries_.emplace_back(root, text, trim);
}

bool PatternList::MatchSpans(const NameSpan* components, size_t count, uint64_t* position) {
  ScopedLock<RecursiveMutex> lock(mutex_);
  Refresh(false);
  for (size_t i = 0; i < entries_.size(); i++) {
    if (!entries_[i].Matches(components, count)) continue;
    if (position) *position = i;
    return true;
  }
  return false;
}

bool PatternList::Match(const char* path, uint64_t* position) {
  PathSpans spans(path);
  return MatchSpans(spans.data(), spans.size(), position);
}

bool PatternList::MatchPath(const PathVector& path) {
  PathSpans spans(path);
  return MatchSpans(spans.data(), spans.size(), nullptr);
}

void PatternList::AddPattern(const qstring& text) {
  ScopedLock<RecursiveMutex> lock(mutex_);
  AddEntry(text, true);
}

bool PatternList::RemovePattern(const qstring& text) {
  PathVector wanted(text);
  ScopedLock<RecursiveMutex> lock(mutex_);
  size_t before = entries_.size();
  std::erase_if(entries_, [&](const PatternListEntry& e) { return e.PathVector::equals(wanted); });
  return entries_.size() != before;
}

void PatternList::SetPlaceholderPatterns(bool add, const std::vector<qstring>& suffixes) {
  for (const qstring& suffix : suffixes) {
    qstring pattern("*");
    pattern += suffix;
    if (add)
      AddPattern(pattern);
    else
      RemovePattern(pattern);
  }
}

void PatternList::WriteDefaultFile(const char* text, bool owner_only) {
  if (!read_from_file_) return;
  qstring bytes("\xEF\xBB\xBF");
  bytes += text;
  if (owner_only)
    save_file(list_file_.c_str(), bytes.data(), bytes.size());
  else
    save_file_attr(list_file_.c_str(), bytes.data(), bytes.size());
}

void PatternList::SetCallback(PatternListCallback* callback) {
  ScopedLock<RecursiveMutex> lock(mutex_);
  callback_ = callback;
}

std::vector<PatternListEntry> PatternList::GetEntries() {
  ScopedLock<RecursiveMutex> lock(mutex_);
  return entries_;
}
