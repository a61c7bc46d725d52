// The translators' check: a file of English texts and their translations
// tried in the running shell, compared with the list of the shell's English
// texts, with a report of what is missing, unknown or unsafe.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The pairs of a translators' file: non-blank lines, an English text then
// its translation, separated by any number of blank lines (empty or only
// "\r"); escapes as in the archive.
std::vector<std::pair<std::string, std::string>> ReadTranslationPairs(std::string_view text);

// The report for the pairs against the English texts ("id:text" lines; the
// text after the first colon): texts without translation, translated texts
// that are not English texts of the shell, and translations whose format
// conversions differ from their English text. Carriage returns and line
// feeds inside texts are written as backslash-r and backslash-n.
std::string TranslationReport(const std::vector<std::pair<std::string, std::string>>& pairs,
                              std::string_view english_ids);

// Reads `pairs_path` (false when it is not there), makes its pairs the
// shell's dictionary, and writes the report for `english_ids_path` to
// `log_path` in one step. False, with "Failed to write translation log
// file: <path>" logged, when the report cannot be written.
bool CheckForTranslationFile(const std::string& pairs_path, const std::string& english_ids_path,
                             const std::string& log_path);
