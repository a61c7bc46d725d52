// The translators' check (see TranslationCheck.h).
#include "shell/TranslationCheck.h"

#include <cerrno>
#include <set>

#include "foundation/LocalizedFormat.h"
#include "foundation/qvlog.h"
#include "platform/TextFile.h"
#include "shell/Localizer.h"
#include "shell/LocalizerText.h"

namespace {

// This is the byte limit passed to read_text_file, both for the translators' file and for the
// English id list.
constexpr size_t kFileLimit = 16 * 1024 * 1024;

bool blank(const std::string& line) { return line.empty() || line == "\r"; }

// CR and LF are each written as two visible characters, so every listed text stays on one line of
// the report.
std::string shown(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> ReadTranslationPairs(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // The `<=` lets the piece after the last newline, or an empty text, be read once; for "a\nb" the
  // pieces are "a" and "b", and then start is 4, which ends the loop.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(start, end - start));
    // A trailing CR is dropped from CRLF lines, and blank lines are dropped before pairing, so
    // they never shift which line counts as the English text.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!blank(line)) lines.push_back(line);
    start = end + 1;
  }
  // Every pair is taken, the one on the file's last line too.
  std::vector<std::pair<std::string, std::string>> pairs;
  // A last line without a partner is left out; for example, five non-blank lines make two pairs.
  for (size_t i = 0; i + 1 < lines.size(); i += 2)
    pairs.emplace_back(UnescapeLine(lines[i]), UnescapeLine(lines[i + 1]));
  return pairs;
}

std::string TranslationReport(const std::vector<std::pair<std::string, std::string>>& pairs,
                              std::string_view english_ids) {
  std::vector<std::string> english;
  std::set<std::string> known;
  // Lines without a colon are skipped; a duplicate text keeps its first position, so the missing
  // list follows the id file's order with no repeats.
  for (const std::string& line : SplitLines(english_ids)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string text = UnescapeLine(line.substr(colon + 1));
    if (known.insert(text).second) english.push_back(text);
  }
  std::set<std::string> translated;
  for (const auto& p : pairs) translated.insert(p.first);

  // The section headers end in CRLF, while each listed entry ends in a bare LF.
  std::string report = "*******\r\nList of strings not found in the language file:\r\n*******\r\n";
  for (const std::string& e : english)
    if (!translated.count(e)) report += shown(e) + "\n";
  report += "\r\n*******\r\nList of unknown strings in the language file:\r\n*******\r\n";
  for (const auto& p : pairs)
    if (!known.count(p.first)) report += shown(p.first) + "\n";
  report +=
      "\r\n*******\r\nList of translations whose format arguments differ from the English "
      "text:\r\n*******\r\n";
  // Both texts pass through ReplaceSpecialNames before their format conversions are compared, so
  // they are judged in the same form; for a mismatch, the English text and its translation are
  // both listed.
  for (const auto& p : pairs)
    if (format_conversions(ReplaceSpecialNames(p.first).c_str()) !=
        format_conversions(ReplaceSpecialNames(p.second).c_str()))
      report += shown(p.first) + "\n" + shown(p.second) + "\n";
  return report;
}

bool CheckForTranslationFile(const std::string& pairs_path, const std::string& english_ids_path,
                             const std::string& log_path) {
  std::string text;
  if (!read_text_file(pairs_path, kFileLimit, &text)) return false;
  std::vector<std::pair<std::string, std::string>> pairs = ReadTranslationPairs(text);
  // The dictionary is replaced before any report is written, so the translations take effect even
  // when the log cannot be written.
  Localizer::Instance().ReplaceDictionary(pairs);
  std::string ids;
  // The result is not checked; if the list reads as empty, no text is counted as missing and every
  // pair is listed as unknown.
  read_text_file(english_ids_path, kFileLimit, &ids);
  // The report is written with mode 0600, which lets only the owner read it.
  if (!replace_text_file(log_path, TranslationReport(pairs, ids), 0600)) {
    log_error("Failed to write translation log file: %s", log_path.c_str());
    return false;
  }
  return true;
}
