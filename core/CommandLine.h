// The core's command line: arguments grouped into options ("--name" followed
// by its values), looked up by name without regard to case, and the usage
// text of the documented options.
#pragma once

#include <vector>

#include "foundation/templates.h"

// One documented option, for the usage text and for an optional check of
// the names given.
struct CommandLineOptionInfo {
  const char* name;
  const char* value_hint;  // "" when the option takes no value
  const char* description;
  bool listed;  // shown in the usage text
};

// The options the core documents.
extern const CommandLineOptionInfo kCoreCommandLineOptions[];
extern const int kCoreCommandLineOptionCount;

// One option found on the command line: the argument that starts it and the
// values that follow it. Plain arguments given without any option make one
// record of kind 0 with an empty name.
struct CommandLineOption {
  const char* const* argv = nullptr;
  int index = 0;  // of the option's own argument (kind 0: the first plain one)
  int count = 0;  // the option's argument and its values (kind 0: the plain arguments)
  qstring name;   // the text after "--"
  int kind = 1;   // 1 an option, 0 plain arguments

  int value_count() const { return kind == 1 ? count - 1 : count; }
  bool has_value() const { return value_count() >= 1; }
  // Value i (from 0), or null.
  const char* value(int i = 0) const;
};

class CommandLine {
 public:
  // With a table, every option must be one of its rows and no plain argument
  // may come before the first option; without one, nothing is refused.
  explicit CommandLine(const CommandLineOptionInfo* table = nullptr, int table_size = 0);

  // Groups the arguments (argv[0], the program, included; argv must outlive
  // the result). False when the table refused something (see Errors).
  bool Parse(int argc, const char* const* argv);
  // The last occurrence of the option, or null.
  const CommandLineOption* Find(const char* name) const;
  void Clear();

  // In the order found.
  const std::vector<CommandLineOption>& Records() const { return records_; }
  const std::vector<qstring>& Errors() const { return errors_; }

 private:
  const CommandLineOptionInfo* table_;
  int table_size_;
  std::vector<CommandLineOption> records_;
  std::vector<qstring> errors_;
};

// The usage text of the listed options of the table.
qstring FormatUsage(const CommandLineOptionInfo* table, int table_size);
// Writes the core's usage text to the console.
void PrintUsage();

// The core's console (standard error): the text as it is, or followed by a
// line end.
void ConsolePrint(const char* text);
void ConsolePrintLine(const char* text);
