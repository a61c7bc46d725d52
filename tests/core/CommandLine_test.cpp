// Grouping of the process arguments into options, lookup by name, the
// refusals of a parser with an option table, and the usage text.
#include "core/CommandLine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// "name:[v1,v2]" per record in the order found; kind-0 records as "*:[...]".
std::string describe(const CommandLine& cl) {
  std::string out;
  for (const CommandLineOption& r : cl.Records()) {
    if (!out.empty()) out += ' ';
    out += r.kind == 0 ? "*" : r.name.c_str();
    out += ":[";
    for (int i = 0; i < r.value_count(); i++) out += std::string(i ? "," : "") + r.value(i);
    out += ']';
  }
  return out;
}

}  // namespace

TEST(CommandLine, ArgumentsGroupIntoOptions) {
  struct Case {
    std::vector<const char*> args;  // after the program name
    const char* records;
  } cases[] = {
      {{}, ""},
      {{"x", "y"}, "*:[x,y]"},  // no option: one record of the plain arguments
      {{"--help"}, "help:[]"},
      {{"--config", "a.conf", "--storage", "/s", "--debug"}, "config:[a.conf] storage:[/s] debug:[]"},
      // Too short or not two dashes: plain arguments, here values.
      {{"--opt", "-x", "--", "-", "v"}, "opt:[-x,--,-,v]"},
      // Plain arguments before the first option belong to nothing.
      {{"stray", "--a", "1"}, "a:[1]"},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv{"prog"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    CommandLine cl;
    ASSERT_TRUE(cl.Parse(static_cast<int>(argv.size()), argv.data()));
    EXPECT_EQ(describe(cl), c.records);
    EXPECT_TRUE(cl.Errors().empty());
  }
}

TEST(CommandLine, TheLastOccurrenceWinsWhateverTheCase) {
  const char* argv[] = {"prog", "--CONFIG", "a.conf", "--config", "b.conf", "--Storage"};
  CommandLine cl;
  ASSERT_TRUE(cl.Parse(6, argv));
  const CommandLineOption* config = cl.Find("config");
  ASSERT_NE(config, nullptr);
  EXPECT_STREQ(config->value(), "b.conf");
  EXPECT_EQ(cl.Find("Config"), config);
  const CommandLineOption* storage = cl.Find("storage");
  ASSERT_NE(storage, nullptr);
  EXPECT_FALSE(storage->has_value());
  EXPECT_EQ(storage->value(), nullptr);
  EXPECT_EQ(cl.Find("identity"), nullptr);

  const char* plain[] = {"prog", "x", "y"};
  ASSERT_TRUE(cl.Parse(3, plain));  // a new parse replaces the old result
  ASSERT_EQ(cl.Records().size(), 1u);
  EXPECT_EQ(cl.Records()[0].kind, 0);
  EXPECT_EQ(cl.Records()[0].index, 1);
  EXPECT_EQ(cl.Find("config"), nullptr);
}

TEST(CommandLine, ATableRefusesUnknownOptionsAndLeadingArguments) {
  const char* argv[] = {"prog", "stray", "--HELP", "ok", "--nope", "--config", "c"};
  CommandLine cl(kCoreCommandLineOptions, kCoreCommandLineOptionCount);
  EXPECT_FALSE(cl.Parse(7, argv));
  ASSERT_EQ(cl.Errors().size(), 2u);
  EXPECT_STREQ(cl.Errors()[0].c_str(), "Can't accept 'stray' as argument");
  EXPECT_STREQ(cl.Errors()[1].c_str(), "Can't accept '--nope' as argument");

  const char* good[] = {"prog", "--config", "c", "--uipath", "u"};
  EXPECT_TRUE(cl.Parse(5, good));
  EXPECT_TRUE(cl.Errors().empty());
}

TEST(CommandLine, UsageListsTheDocumentedOptions) {
  EXPECT_STREQ(FormatUsage(kCoreCommandLineOptions, kCoreCommandLineOptionCount).c_str(),
               "\nCorvenloft Sync 2.3.7 (451)\n"
               "Usage:\n\t  Corvenloft Sync [ options ... ]\n"
               "Options:\n"
               "\t--help                    Print this message\n"
               "\t--config <path>           Use a configuration file\n"
               "\t--storage <path>          Use a folder for settings and state files\n"
               "\t--identity <user name>    Creates user identity\n");

  // A headless start that fails must be able to say why: the console is
  // standard error.
  testing::internal::CaptureStderr();
  PrintUsage();
  ConsolePrintLine("Specify config file name.");
  std::string console = testing::internal::GetCapturedStderr();
  EXPECT_NE(console.find("Options:\n\t--help"), std::string::npos);
  EXPECT_NE(console.find("Specify config file name.\n"), std::string::npos);
}
