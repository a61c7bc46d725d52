// Loading the language table: the built-in English texts, a translation
// matched through the English reference of "sync.lng", the translator's
// override file, and the report of texts that could not be placed.
#include "core/LanguageFiles.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "foundation/ErrorCodes.h"
#include "foundation/FileData.h"
#include "foundation/FileUtil.h"
#include "foundation/LocalizedFormat.h"
#include "foundation/SysEnv.h"
#include "foundation/ZipArchive.h"
#include "foundation/paths.h"
#include "foundation/qvlog.h"
#include "platform/Localize.h"
#include "runtime/settings.h"

namespace {

constexpr int N = kLanguageStringCount;

const char kUnknownHeader[] = "*******\r\nList of unknown strings in the language file:\r\n*******\r\n";
const char kNotFoundHeader[] = "*******\r\nList of strings not found in the language file:\r\n*******\r\n";
const char kRefusedHeader[] =
    "*******\r\nList of translations refused because their format arguments differ from the "
    "English text (English, then translation):\r\n*******\r\n";

void replace_all(std::string& s, const char* from, const char* to) {
  size_t from_len = strlen(from), to_len = strlen(to);
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to_len)) s.replace(at, from_len, to);
}

std::string replace_placeholders(std::string s) {
  replace_all(s, "%APPNAME%", kProductDisplayName);
  replace_all(s, "%APPSHORTNAME%", "Sync");
  return s;
}

// The argument-taking conversions of every text of an entry.
std::string conversions(const std::string& entry) {
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t nul = entry.find('\0', start);
    std::string part = entry.substr(start, nul == std::string::npos ? std::string::npos : nul - start);
    out += format_conversions(part.c_str()).c_str();
    if (nul == std::string::npos) break;
    out += '|';
    start = nul + 1;
  }
  return out;
}

struct Builtin {
  std::string raw;      // as built in, placeholders kept
  std::string english;  // as it enters the table
  std::string conversions;
  bool reserved = true;
};

struct LanguageState {
  std::once_flag init_once;
  std::atomic<bool> ready{false};
  Builtin builtin[N];
  // First entry of each built-in text (raw and with placeholders replaced),
  // for translating by the English form. Fixed once ready.
  std::unordered_map<std::string, int> lookup;

  std::mutex load_mutex;
  std::string table[N];  // under load_mutex
  std::vector<LanguageInfo> languages;
  std::atomic<int32_t> pack_version{0};

  // Published texts: never freed, so handed-out pointers stay valid.
  std::atomic<const std::string*> published[N] = {};
  std::mutex intern_mutex;
  std::set<std::string> interned;
};

LanguageState& state() {
  static LanguageState* s = new LanguageState;  // lives until the process ends
  return *s;
}

const std::string* intern(const std::string& text) {
  LanguageState& s = state();
  std::lock_guard<std::mutex> lock(s.intern_mutex);
  return &*s.interned.insert(text).first;
}

void publish_table() {
  LanguageState& s = state();
  for (int i = 0; i < N; i++) s.published[i].store(intern(s.table[i]), std::memory_order_release);
}

const char* translate_english(const char* english) {
  LanguageState& s = state();
  if (!s.ready.load(std::memory_order_acquire)) return english;
  auto it = s.lookup.find(english);
  if (it == s.lookup.end()) return english;
  return GetLanguageString(it->second);
}

void reset_to_english() {
  LanguageState& s = state();
  for (int i = 0; i < N; i++) s.table[i] = s.builtin[i].english;
}

// Lines of a language file: a line ends at CR or LF and the run of CR and
// LF after it is skipped; the text ends at its first NUL. A trailing "*"
// (marks a text to review) is dropped unless escaped as "\*"; "\n", "\r"
// and "\<c>" are escapes, "||" is the NUL that separates several texts of
// one entry.
class LineReader {
 public:
  LineReader(const uint8_t* data, size_t size) : p_(reinterpret_cast<const char*>(data)), end_(p_ + size) {
    if (!data) p_ = end_ = nullptr;
    const void* nul = p_ ? memchr(p_, '\0', size) : nullptr;
    if (nul) end_ = static_cast<const char*>(nul);
    // Editors put a byte-order mark in front of UTF-8 files.
    if (end_ - p_ >= 3 && memcmp(p_, "\xEF\xBB\xBF", 3) == 0) p_ += 3;
  }

  bool next(std::string* line) {
    line->clear();
    if (p_ >= end_) return false;
    const char* start = p_;
    while (p_ < end_ && *p_ != '\r' && *p_ != '\n') p_++;
    size_t n = static_cast<size_t>(p_ - start);
    while (p_ < end_ && (*p_ == '\r' || *p_ == '\n')) p_++;
    if (n > 0 && start[n - 1] == '*') {
      // "\*" at the end is an escaped star (texts such as "*.*"), not the mark.
      size_t backslashes = 0;
      while (backslashes + 1 < n && start[n - 2 - backslashes] == '\\') backslashes++;
      if (backslashes % 2 == 0) n--;
    }
    for (size_t i = 0; i < n; i++) {
      char c = start[i];
      if (c == '\\' && i + 1 < n) {
        char e = start[++i];
        *line += e == 'n' ? '\n' : e == 'r' ? '\r' : e;
      } else if (c == '|' && i + 1 < n && start[i + 1] == '|') {
        *line += '\0';
        i++;
      } else {
        *line += c;  // a backslash at the very end stays a backslash
      }
    }
    return true;
  }

 private:
  const char* p_;
  const char* end_;
};

class Report {
 public:
  void Add(const char* header, const std::string& text) {
    if (header != last_header_) {
      if (!text_.empty()) text_ += "\r\n\r\n";
      text_ += header;
      last_header_ = header;
    }
    if (text.empty()) {
      text_ += "*";
    } else {
      for (char c : text) {
        if (c == '\r')
          text_ += "\\r";
        else if (c == '\n')
          text_ += "\\n";
        else if (c == '\0')
          text_ += "||";
        else
          text_ += c;
      }
      // A text that ends in a blank would lose it to an editor: mark it.
      size_t last = text.find_last_not_of('\0');
      if (last == std::string::npos || text[last] == ' ' || text[last] == '\t') text_ += "*";
    }
    text_ += "\r\n";
  }
  bool empty() const { return text_.empty(); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  const char* last_header_ = nullptr;
};

// Stores a translation when it takes the same format arguments as the
// English text; otherwise the English text stays and both are reported.
bool take_translation(int index, const std::string& translation, Report& refused) {
  LanguageState& s = state();
  if (conversions(translation) != s.builtin[index].conversions) {
    refused.Add(kRefusedHeader, s.builtin[index].english);
    refused.Add(kRefusedHeader, translation);
    return false;
  }
  s.table[index] = translation;
  return true;
}

std::vector<LanguageInfo> read_language_list(const ZipArchive& zip) {
  std::vector<LanguageInfo> list;
  LanguageInfo english;
  english.name = "English";
  english.code = 0;
  list.push_back(english);
  for (const qstring& member : zip.entry_names()) {
    const char* name = member.c_str();
    const char* bang = strchr(name, '!');
    if (!bang) continue;
    LanguageInfo info;
    size_t name_len = static_cast<size_t>(bang - name);
    info.name = qstring(std::string(name, name_len < 31 ? name_len : 31).c_str());
    info.code = LanguageCodeToInt(bang + 1);
    info.member = member;
    list.push_back(info);
  }
  std::sort(list.begin(), list.end(),
            [](const LanguageInfo& a, const LanguageInfo& b) { return strcmp(a.name.c_str(), b.name.c_str()) < 0; });
  return list;
}

// The chosen language: the pack member's lines matched through "english.txt".
void apply_translation(ZipArchive& zip, const qstring& member, Report& refused) {
  LanguageState& s = state();
  Vector<uint8_t> translated, english;
  if (!zip.read_file(member.c_str(), &translated) || !zip.read_file("english.txt", &english)) {
    log_error("Language file: can't read %s or english.txt", member.c_str());
    return;
  }
  // Texts that this translation does not reach are English, not the
  // previous language's.
  reset_to_english();
  bool matched[N] = {};
  LineReader t(translated.begin(), static_cast<size_t>(translated.count));
  LineReader e(english.begin(), static_cast<size_t>(english.count));
  std::string tline, eline;
  while (t.next(&tline) && e.next(&eline)) {
    std::string translation = replace_placeholders(tline);
    for (int i = 0; i < N; i++) {
      if (matched[i] || s.builtin[i].reserved || s.builtin[i].raw != eline) continue;
      matched[i] = true;
      take_translation(i, translation, refused);
    }
  }
}

// The translator's override file: pairs of an English line and its translation.
// True when the file was read.
bool apply_override(Report& report, Report& refused) {
  LanguageState& s = state();
  qstring path = LanguageOverridePath();
  if (is_missing_path(path.c_str())) return false;
  std::shared_ptr<FileData> data = FileData::load_regular(path.c_str());
  if (!data || data->error()) {
    log_error("Language file: can't read %s: %s", path.c_str(), regular_file_error_text(data ? data->error() : EIO));
    return false;
  }
  bool matched[N] = {};
  LineReader r(data->data(), data->size());
  std::string line;
  bool want_english = true;
  int entry = -1;
  while (r.next(&line)) {
    if (line.empty()) {
      want_english = true;
      continue;
    }
    if (want_english) {
      entry = -1;
      for (int i = 0; i < N; i++) {
        if (matched[i] || s.builtin[i].reserved || s.builtin[i].raw != line) continue;
        matched[i] = true;
        entry = i;
        break;
      }
      if (entry < 0) report.Add(kUnknownHeader, line);
      want_english = false;
      continue;
    }
    // Placeholders are replaced here as in the pack, so that a translator's
    // "%APPNAME%" is never shown, nor read as a format conversion.
    if (entry >= 0 && line != "?") take_translation(entry, replace_placeholders(line), refused);
    want_english = true;
  }
  for (int i = 0; i < N; i++)
    if (!s.builtin[i].reserved && s.table[i] == s.builtin[i].english) report.Add(kNotFoundHeader, s.builtin[i].english);
  return true;
}

qstring executable_name() {
  char buf[4096];
  size_t n = get_executable_path(nullptr, buf, sizeof buf);
  const char* name = n ? get_file_name(buf) : nullptr;
  return qstring(name && *name ? name : "qvsync");
}

}  // namespace

int32_t LanguageCodeToInt(const char* text) {
  if (!text || !*text || *text == '.') return -1;
  uint32_t code = 0;
  for (int i = 0; i < 4 && text[i] && text[i] != '.'; i++)
    code |= static_cast<uint32_t>(static_cast<uint8_t>(text[i])) << (8 * i);
  return static_cast<int32_t>(code);
}

void LanguageIntToCode(char* buffer, size_t size, int32_t code) {
  if (!buffer || size == 0) return;
  std::string out;
  if (code == 0) {
    out = "en";
  } else if (code > 0) {
    uint32_t c = static_cast<uint32_t>(code);
    while (c >= 256) {
      out += static_cast<char>(c & 0x7F);
      c >>= 8;
    }
    out += static_cast<char>(c & 0x7F);
  }
  size_t n = out.size() < size - 1 ? out.size() : size - 1;
  memcpy(buffer, out.data(), n);
  buffer[n] = '\0';
}

void InitBuiltinStrings() {
  LanguageState& s = state();
  std::call_once(s.init_once, [&s] {
    for (int i = 0; i < N; i++) {
      Builtin& b = s.builtin[i];
      b.raw = BuiltinLanguageText(i);
      for (char& c : b.raw)
        if (c == '\x01') c = '\0';
      b.reserved = b.raw.empty();
      b.english = replace_placeholders(b.raw);
      b.conversions = conversions(b.english);
      if (b.reserved) continue;
      s.lookup.emplace(b.raw, i);
      s.lookup.emplace(b.english, i);
    }
    std::lock_guard<std::mutex> lock(s.load_mutex);
    reset_to_english();
    publish_table();
    s.ready.store(true, std::memory_order_release);
  });
}

const char* TranslateEnglish(const char* english) { return translate_english(english); }

bool BuiltinStringsReady() { return state().ready.load(std::memory_order_acquire); }

void LoadLanguage(int32_t code) {
  LanguageState& s = state();
  if (!BuiltinStringsReady()) {
    qv_assert(false);
    InitBuiltinStrings();
  }
  std::lock_guard<std::mutex> lock(s.load_mutex);

  int32_t candidates[2] = {code, code};
  if (code < 0) {
    std::string both = std::string(get_system_language()) + get_system_country();
    candidates[0] = LanguageCodeToInt(both.c_str());
    candidates[1] = LanguageCodeToInt(get_system_language());
  }

  ZipArchive zip;
  qstring pack = GetStorageFilePath("sync.lng");
  if (!is_missing_path(pack.c_str())) {
    std::shared_ptr<FileData> data = FileData::load_regular(pack.c_str());
    if (data->error())
      log_error("Language file: can't read %s: %s", pack.c_str(), regular_file_error_text(data->error()));
    else
      zip.open(data);
  }
  s.languages = read_language_list(zip);
  // Without a pack (the usual case here) there is no version to look for.
  int32_t pack_version = 0;
  Vector<uint8_t> version;
  if (zip.is_open() && zip.read_file("version", &version)) {
    std::string v(reinterpret_cast<const char*>(version.begin()), static_cast<size_t>(version.count));
    pack_version = static_cast<int32_t>(strtol(v.c_str(), nullptr, 10));
  }
  s.pack_version.store(pack_version);

  const LanguageInfo* found = nullptr;
  for (int c = 0; c < 2 && !found; c++)
    for (const LanguageInfo& l : s.languages)
      if (l.code == candidates[c]) {
        found = &l;
        break;
      }

  Report refused;
  if (found && !found->member.empty())
    apply_translation(zip, found->member, refused);
  else
    reset_to_english();

  Report report;
  bool override_read = apply_override(report, refused);
  publish_table();

  std::string text = report.text();
  if (!refused.empty()) text += (text.empty() ? "" : "\r\n\r\n") + refused.text();
  if (text.empty() || (!override_read && refused.empty())) return;
  qstring path = LanguageReportPath();
  if (!save_regular_file(path.c_str(), text.data(), text.size()))
    log_error("Language file: can't write %s: %s", path.c_str(), regular_file_error_text(errno));
  log_error("%s", GetLanguageString(kStrLanguageReportNotice));
  log_error("Language file report: %s", path.c_str());
}

const char* GetLanguageString(int index, size_t* length) {
  if (length) *length = 0;
  if (index < 0 || index >= N) {
    qv_assert(false);
    return "";
  }
  const std::string* t = state().published[index].load(std::memory_order_acquire);
  if (!t) return "";
  if (length) *length = t->size();
  return t->c_str();
}

qstring GetCurrentLanguageCode() { return qstring(GetLanguageString(kStrLanguageCode)); }

std::vector<LanguageInfo> GetLanguageList() {
  LanguageState& s = state();
  std::lock_guard<std::mutex> lock(s.load_mutex);
  return s.languages;
}

int32_t GetLanguagePackVersion() { return state().pack_version.load(); }

qstring LanguageOverridePath() {
  qstring name = executable_name();
  name += ".lang.txt";
  return GetStorageFilePath(name.c_str());
}

qstring LanguageReportPath() {
  qstring name = executable_name();
  name += ".log";
  return GetStorageFilePath(name.c_str());
}
