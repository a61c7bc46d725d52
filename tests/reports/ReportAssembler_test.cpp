// A folder's diagnostic report: the binary records of its entries in tree
// order and its own journals only (folder 12 must not take folder 123's),
// journal archives stored as they are, no report for a folder that is not
// running or has no files controller, and a second report of the same
// second that does not overwrite the first.
#include "reports/ReportAssembler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/Clock.h"
#include "runtime/settings.h"
#include "tests/common/file_io.h"
#include "tests/common/temp_dir.h"
#include "tests/reports/report_support.h"

namespace {

using reporttest::Folder;
using reporttest::zip_entries;

class ReportAssemblerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_storage_ = GetStoragePath();
    SetStoragePath((storage.path() + "/").c_str());
  }
  void TearDown() override { SetStoragePath(saved_storage_.c_str()); }

  // The records the tree's entries write, in the tree's order.
  static std::string records_of(Folder& folder) {
    std::string out;
    Vector<uint8_t> one;
    SyncFileEntryTree* tree = folder.files().GetTree();
    for (auto it = tree->Begin(); it != tree->End(); it.Next()) {
      if (!it.Get()->entry) continue;
      it.Get()->entry->WriteBinary(one);
      out.append(reinterpret_cast<const char*>(one.begin()), static_cast<size_t>(one.size()));
    }
    return out;
  }

  TempDir storage;
  TempDir roots;
  qstring saved_storage_;
};

TEST_F(ReportAssemblerTest, HoldsTheEntryRecordsAndOnlyTheFoldersOwnJournals) {
  // Journals of folders 12 and 123 side by side, with their archives and
  // names that only look alike.
  const std::vector<std::string> files = {"12.1700000000.journal",
                                          "12.1690000000.journal.zip",
                                          "123.1700000000.journal",
                                          "123.1690000000.journal.zip",
                                          "12journal",
                                          "12.notes.txt",
                                          "1.12.journal"};
  for (const std::string& name : files) write_file(storage / name, "lines of " + name);

  Folder twelve(roots / "twelve", 12, true);
  twelve.files().AddFile("docs", 0);
  twelve.files().AddFile("a.txt", 10);
  twelve.files().AddFile("b.bin", 2000);
  Folder other(roots / "other", 123, true);
  other.files().AddFile("c.txt", 5);

  struct Case {
    Folder* folder;
    uint64_t id;
    std::vector<std::string> journals;  // in name order
  };
  const Case cases[] = {
      {&twelve, 12, {"12.1690000000.journal.zip", "12.1700000000.journal"}},
      {&other, 123, {"123.1690000000.journal.zip", "123.1700000000.journal"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const qstring path = ReportAssembler::Assemble(c.id);
    ASSERT_FALSE(path.empty());
    const std::string prefix = storage.path() + "/" + std::to_string(c.id) + ".";
    EXPECT_EQ(std::string(path.c_str()).rfind(prefix, 0), 0u) << path.c_str();
    EXPECT_EQ(std::string(path.c_str()).substr(path.size() - 7), ".report");

    std::vector<reporttest::ZipEntry> entries = zip_entries(path.c_str());
    std::vector<std::string> expected = {"files.bin"};
    expected.insert(expected.end(), c.journals.begin(), c.journals.end());
    ASSERT_EQ(reporttest::names_of(entries), expected);

    EXPECT_EQ(entries[0].method, 8);
    EXPECT_EQ(entries[0].bytes, records_of(*c.folder));
    EXPECT_EQ(entries[0].bytes.compare(0, 5, std::string("1SFE\0", 5)), 0);
    for (size_t i = 1; i < entries.size(); i++) {
      EXPECT_EQ(entries[i].bytes, "lines of " + entries[i].name);
      // An archive of a journal is compressed already.
      const bool archive = entries[i].name.size() > 4 && entries[i].name.substr(entries[i].name.size() - 4) == ".zip";
      EXPECT_EQ(entries[i].method, archive ? 0 : 8) << entries[i].name;
    }
  }
}

TEST_F(ReportAssemblerTest, NoReportForAFolderNotRunningOrWithoutFiles) {
  Folder bare(roots / "bare", 7, false);
  EXPECT_TRUE(ReportAssembler::Assemble(7).empty());
  EXPECT_TRUE(ReportAssembler::Assemble(8).empty());
  EXPECT_TRUE(storage.names().empty());
}

TEST_F(ReportAssemblerTest, ASecondReportInTheSameSecondGetsANameOfItsOwn) {
  FakeClock clock;
  Folder folder(roots / "f", 5, true);
  folder.files().AddFile("a.txt", 1);
  const qstring first = ReportAssembler::Assemble(5);
  folder.files().AddFile("b.txt", 2);
  const qstring second = ReportAssembler::Assemble(5);
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  EXPECT_NE(first, second);
  // The first report is still the one with a single entry.
  EXPECT_LT(zip_entries(first.c_str())[0].bytes.size(), zip_entries(second.c_str())[0].bytes.size());
}

}  // namespace
