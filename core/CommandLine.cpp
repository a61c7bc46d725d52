// Parsing of the process arguments into options, and the usage text.
#include "core/CommandLine.h"

#include <cstring>

#include "foundation/strfmt.h"
#include "foundation/strutil.h"

// "uipath" passes the name check but is kept out of the usage text, because its listed flag is
// false.
const CommandLineOptionInfo kCoreCommandLineOptions[] = {
    {"help", "", "Print this message", true},
    {"config", "<path>", "Use a configuration file", true},
    {"storage", "<path>", "Use a folder for settings and state files", true},
    {"identity", "<user name>", "Creates user identity", true},
    {"uipath", "<path>", "", false},
};
// The count is derived from the array's size, so it stays right when a row is added.
const int kCoreCommandLineOptionCount =
    static_cast<int>(sizeof(kCoreCommandLineOptions) / sizeof(kCoreCommandLineOptions[0]));

namespace {

// At least three characters and beginning "--": "-x" and "--" alone are
// plain arguments.
bool starts_option(const char* arg) { return arg && arg[0] == '-' && arg[1] == '-' && arg[2] != '\0'; }

}  // namespace

const char* CommandLineOption::value(int i) const {
  // A negative or too large index, or a record with no argv, gives null.
  if (i < 0 || i >= value_count() || !argv) return nullptr;
  // An option's values start after its own argument, while plain records start at index itself.
  // For "--config a b" at index 1, value(1) is argv[3].
  return argv[index + (kind == 1 ? 1 : 0) + i];
}

CommandLine::CommandLine(const CommandLineOptionInfo* table, int table_size)
    : table_(table), table_size_(table ? table_size : 0) {}

void CommandLine::Clear() {
  records_.clear();
  errors_.clear();
}

bool CommandLine::Parse(int argc, const char* const* argv) {
  Clear();
  // A null argv or a negative count is treated as no arguments at all.
  if (!argv || argc < 0) argc = 0;

  if (table_) {
    bool option_seen = false;
    // The check starts at 1, skipping argv[0], the program.
    for (int i = 1; i < argc; i++) {
      qstring error;
      if (!starts_option(argv[i])) {
        // A plain argument is refused only before the first known option. After it, plain
        // arguments are taken as option values.
        if (!option_seen) string_fmt(error, "Can't accept '%s' as argument", argv[i]);
      } else {
        bool known = false;
        // The name after "--" is compared without regard to case against each row until one
        // matches.
        for (int r = 0; r < table_size_ && !known; r++) known = string_compare_ci(argv[i] + 2, table_[r].name) == 0;
        if (known)
          option_seen = true;
        else
          string_fmt(error, "Can't accept '%s%s' as argument", "--", argv[i] + 2);
      }
      if (!error.empty()) errors_.push_back(std::move(error));
    }
    // Every argument is checked before returning, so Errors collects all refusals at once. No
    // record is made.
    if (!errors_.empty()) return false;
  }

  for (int i = 0; i < argc;) {
    if (!starts_option(argv[i])) {
      i++;
      continue;
    }
    int values = 0;
    while (i + 1 + values < argc && !starts_option(argv[i + 1 + values])) values++;
    CommandLineOption option;
    option.argv = argv;
    option.index = i;
    option.count = values + 1;
    option.name = argv[i] + 2;
    option.kind = 1;
    records_.push_back(std::move(option));
    i += values + 1;
  }
  // Only when no option was found do the arguments after the program form a single kind 0 record.
  if (argc > 1 && records_.empty()) {
    CommandLineOption plain;
    plain.argv = argv;
    plain.index = 1;
    plain.count = argc - 1;
    plain.kind = 0;
    records_.push_back(std::move(plain));
  }
  return true;
}

const CommandLineOption* CommandLine::Find(const char* name) const {
  // Searching from the end makes the last occurrence of a repeated option win.
  for (auto it = records_.rbegin(); it != records_.rend(); ++it)
    if (string_compare_ci(it->name.c_str(), name) == 0) return &*it;
  return nullptr;
}

qstring FormatUsage(const CommandLineOptionInfo* table, int table_size) {
  CharBuffer text;
  text.append_fmt("\n%s %s (%d)\n", "Corvenloft Sync", "2.3.7", 451);
  text.append_fmt("Usage:\n\t  %s [ options ... ]\n", "Corvenloft Sync");
  text.append_str("Options:\n");
  for (int i = 0; table && i < table_size; i++) {
    const CommandLineOptionInfo& row = table[i];
    if (!row.listed) continue;
    qstring option;
    string_fmt(option, "%s%s %s", "--", row.name, row.value_hint);
    // The option and its value hint are padded to a 25-character column, left-aligned, before the
    // description.
    text.append_fmt("\t%-*s %s\n", 25, option.c_str(), row.description);
  }
  return qstring::adopt(text.take_cstr());
}

void PrintUsage() { ConsolePrint(FormatUsage(kCoreCommandLineOptions, kCoreCommandLineOptionCount).c_str()); }

void ConsolePrint(const char* text) { debug_printf("%S", text); }

void ConsolePrintLine(const char* text) { debug_printf("%S\n", text); }
