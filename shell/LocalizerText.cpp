// Text rules of the shell's translations (see LocalizerText.h).
#include "shell/LocalizerText.h"

#include <cstdint>

namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so text that `to` brings in is never rescanned.
  // For example, "a\r\n\r\nb" with "\r\n" replaced by "\n" becomes "a\n\nb".
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// substr clamps at the end, so a text shorter than the prefix compares unequal.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

void add_run(std::vector<MarkupRun>& runs, MarkupRun run) {
  if (run.text.empty()) return;
  // Empty runs are dropped, and a run whose bold, underline and link all match the previous run is
  // merged into it: "[b]a[/b][b]b[/b]" yields one bold run "ab".
  if (!runs.empty() && runs.back().bold == run.bold && runs.back().underline == run.underline &&
      runs.back().link == run.link) {
    runs.back().text += run.text;
    return;
  }
  runs.push_back(std::move(run));
}

}  // namespace

std::string UnescapeLine(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (size_t i = 0; i < line.size(); i++) {
    char c = line[i];
    // A backslash at the end of the line, or one before any other character, is copied unchanged.
    if (c == '\\' && i + 1 < line.size()) {
      char e = line[i + 1];
      if (e == 'n' || e == 'r' || e == 't') {
        out += e == 'n' ? '\n' : e == 'r' ? '\r' : '\t';
        i++;
        continue;
      }
    }
    out += c;
  }
  return out;
}

std::string ReplaceSpecialNames(std::string_view text) {
  std::string out(text);
  replace_all(out, "%APPSHORTNAME%", "Sync");
  replace_all(out, "%APPNAME%", "Corvenloft Sync");
  return out;
}

std::string RemoveSpecials(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    // "Save & quit" keeps its "&", while "&Open" becomes "Open". An "&" at the very end is
    // dropped.
    if (text[i] == '&' && (i + 1 >= text.size() || text[i + 1] != ' ')) continue;
    out += text[i];
  }
  replace_all(out, "%s", "%@");
  // The steps run in this order: "Options *" loses " *" and becomes "Options". Then at most one
  // blank is removed at each end.
  if (out.size() >= 2 && out.compare(out.size() - 2, 2, " *") == 0) out.resize(out.size() - 2);
  if (!out.empty() && out.back() == ' ') out.pop_back();
  if (!out.empty() && out.front() == ' ') out.erase(0, 1);
  return out;
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::string joined(text);
  // Only "\r\n" pairs are normalised; a lone "\r" stays inside its line.
  replace_all(joined, "\r\n", "\n");
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t end = joined.find('\n', start);
    // The last segment is always pushed, so "" gives one empty line and "a\n" gives "a" and "".
    if (end == std::string::npos) {
      lines.push_back(joined.substr(start));
      return lines;
    }
    lines.push_back(joined.substr(start, end - start));
    start = end + 1;
  }
}

std::string FoldLanguageCode(std::string_view code) {
  std::string out;
  // Only an exact "pt" maps to "ptBR"; "pt-PT" falls through and becomes "ptPT".
  if (code == "pt")
    out = "ptBR";
  else if (starts_with(code, "es"))
    out = "esES";
  else if (starts_with(code, "zh-Hant") || starts_with(code, "zhHant"))
    out = "zhTW";
  else if (starts_with(code, "zh-Hans") || starts_with(code, "zhHans"))
    out = "zhCN";
  else
    out = std::string(code);
  // The dash is removed after the mapping: "en-US" becomes "enUS", and "zh-Hant-TW" becomes
  // "zhTW".
  std::string folded;
  for (char c : out)
    if (c != '-') folded += c;
  return folded;
}

std::string UnpackLanguageCode(int32_t packed) {
  const uint32_t v = static_cast<uint32_t>(packed);
  // For example, "en" packs to 0x6E65, which is below 0x10000, so two bytes are read back. "ptBR"
  // packs to 0x52427470, so four are read. A zero byte ends the code early.
  const int n = v < 0x10000 ? 2 : 4;
  std::string code;
  for (int i = 0; i < n; i++) {
    char c = static_cast<char>((v >> (8 * i)) & 0xFF);
    if (c == '\0') break;
    code += c;
  }
  return code;
}

int32_t PackLanguageCode(std::string_view code) {
  // An empty code gives -1, the same value that means "follow the system".
  if (code.empty()) return -1;
  uint32_t v = 0;
  // The first character goes into the lowest byte, and characters after the fourth are dropped.
  for (size_t i = 0; i < code.size() && i < 4; i++)
    v |= static_cast<uint32_t>(static_cast<unsigned char>(code[i])) << (8 * i);
  return static_cast<int32_t>(v);
}

std::vector<MarkupRun> ParseMarkup(std::string_view text) {
  std::vector<MarkupRun> runs;
  MarkupRun plain;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '[') {
      std::string_view rest = text.substr(i);
      MarkupRun run;
      // open stays 0 for any other "[" and for "[url=" with no "]", so close stays npos and the
      // "[" is copied as plain text.
      size_t open = 0, close = std::string_view::npos;
      std::string_view end_tag;
      if (starts_with(rest, "[b]")) {
        open = 3, end_tag = "[/b]", run.bold = true;
      } else if (starts_with(rest, "[u]")) {
        open = 3, end_tag = "[/u]", run.underline = true;
      } else if (starts_with(rest, "[url=")) {
        size_t bracket = rest.find(']');
        if (bracket != std::string_view::npos) {
          // The link is everything between "[url=" and the first "]" of the rest of the text.
          run.link = std::string(rest.substr(5, bracket - 5));
          run.underline = true;
          open = bracket + 1, end_tag = "[/url]";
        }
      }
      // Tags don't nest. The text up to the first matching end tag is taken literally, so
      // "[b][u]x[/u][/b]" gives one bold run "[u]x[/u]".
      if (open) close = rest.find(end_tag, open);
      if (close != std::string_view::npos) {
        // Plain text collected so far is flushed first, keeping the runs in source order.
        add_run(runs, std::move(plain));
        plain = MarkupRun();
        run.text = std::string(rest.substr(open, close - open));
        add_run(runs, std::move(run));
        i += close + end_tag.size();
        continue;
      }
    }
    plain.text += text[i++];
  }
  add_run(runs, std::move(plain));
  return runs;
}
