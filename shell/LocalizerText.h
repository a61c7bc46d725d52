// Text rules of the shell's translations: escapes in language files, the
// special names, the language code folding, the accelerator clean-up and
// the small markup of translated sentences.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Backslash-n, backslash-r and backslash-t become a line feed, a carriage
// return and a tab; any other backslash stays as it is.
std::string UnescapeLine(std::string_view line);
// "%APPSHORTNAME%" becomes "Sync" and "%APPNAME%" "Corvenloft Sync".
std::string ReplaceSpecialNames(std::string_view text);
// Removes every "&" not followed by a blank, turns "%s" into "%@", drops a
// trailing " *", then one trailing and one leading blank.
std::string RemoveSpecials(std::string_view text);

// The lines of a language file: "\r\n" read as "\n", split at "\n" (a file
// ending in "\n" has an empty last line).
std::vector<std::string> SplitLines(std::string_view text);

// A system language code folded to a translation's code: exactly "pt" is
// "ptBR"; beginning with "es" "esES"; with "zh-Hant" or "zhHant" "zhTW";
// with "zh-Hans" or "zhHans" "zhCN"; then every "-" removed.
std::string FoldLanguageCode(std::string_view code);
// The code of the packed "language" setting: the bytes from the lowest up,
// two of them below 0x10000, else four.
std::string UnpackLanguageCode(int32_t packed);
// The packed form of a code of at most four characters (-1 for "").
int32_t PackLanguageCode(std::string_view code);

// One run of a marked-up sentence: "[b]..[/b]" bold, "[u]..[/u]" underlined,
// "[url=LINK]label[/url]" a link (underlined). A "[" that starts none of
// these, or whose closing tag is missing, is plain text.
struct MarkupRun {
  std::string text;
  bool bold = false;
  bool underline = false;
  std::string link;
};
std::vector<MarkupRun> ParseMarkup(std::string_view text);
