// A folder's files through the developer API, on two real daemons: the tree
// at the root, below a path, one level or the whole subtree; files named by
// identifiers in either Base64 alphabet, unknown and over-long identifiers;
// the download selection, refused on a folder that is not selective (where
// unselecting changes nothing) and working on a placeholder of a selective
// one; locked files with a limit.
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "tests/daemon/api_client.h"
#include "tests/daemon/pair_test.h"

namespace {

constexpr int kA = 0, kB = 1;

class ApiFilesTest : public PairTest {
 protected:
  void SetUp() override {
    PairTest::SetUp();
    pair->SetWebui(kA, kApiWebui);
    pair->SetWebui(kB, kApiWebui);
  }
  bool StartSide(int side) {
    api[side] = StartWithApi(*pair, side, dir / ("jar" + std::to_string(side)));
    return api[side] != nullptr;
  }
  std::string Files() const { return "/api/v2/folders/" + share_id_hex(secret) + "/files"; }
  std::string Logs() const { return "---- A\n" + tail(pair->Log(kA)) + "---- B\n" + tail(pair->Log(kB)); }
  // The names of a record's members, in order, each followed by "/" when it
  // has members itself.
  static std::string Names(const BencEntity* record) {
    std::string out;
    const BencEntity* members = record ? record->find("members") : nullptr;
    for (int64_t i = 0; members && i < members->list_size(); i++) {
      const BencEntity* m = members->list_at(i);
      std::string name = member(m, "name");
      out += (out.empty() ? "" : " ") + name.substr(1, name.size() - 2) + (m->find("members") ? "/" : "");
    }
    return out;
  }

  std::unique_ptr<ApiClient> api[2];
};

}  // namespace

TEST_F(ApiFilesTest, TreeFilesSelectionAndLockedFiles) {
  ASSERT_EQ(mkdir(A("docs").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(A("docs/deep").c_str(), 0755), 0);
  write_file(A("docs/a.txt"), "first file\n");
  write_file(A("docs/deep/b.bin"), sync_pair::random_bytes(70000, 1));
  write_file(A("x>?"), "a name whose identifier differs between the alphabets");
  ASSERT_TRUE(StartSide(kA) && StartSide(kB)) << Logs();
  ASSERT_EQ(pair->WaitAlike(kA, kB, 120), "") << Logs();
  ApiClient& a = *api[kA];

  // The root and the whole tree, one level below "docs", a path that is none.
  ApiClient::Answer got = a.Ask("GET", Files());
  ASSERT_EQ(got.code, 200) << got.body;
  EXPECT_EQ(member(got.data(), "id"), "\"Lw\"");
  EXPECT_EQ(member(got.data(), "relpath"), "\"\"");
  EXPECT_EQ(member(got.data(), "type"), "\"folder\"");
  EXPECT_EQ(Names(got.data()), "docs/ x>?");
  const BencEntity* docs = got.data()->find("members")->list_at(0);
  EXPECT_EQ(Names(docs), "a.txt deep/");
  EXPECT_EQ(member(docs->find("members")->list_at(1)->find("members")->list_at(0), "relpath"), "\"docs/deep/b.bin\"");
  got = a.Ask("GET", Files() + "?path=docs&subfolders=false");
  ASSERT_EQ(got.code, 200) << got.body;
  EXPECT_EQ(Names(got.data()), "a.txt deep");
  got = a.Ask("GET", Files() + "?path=/docs/a.txt");
  EXPECT_EQ(member(got.data(), "size"), "11");
  EXPECT_EQ(member(got.data(), "members"), "<none>");
  EXPECT_EQ(a.Ask("GET", Files() + "?path=docs/none").message(), "invalid value submitted for 'path' parameter");

  // Identifiers: either alphabet, padded or not; unknown; far too long.
  const std::string over(6000, 'Q');
  const struct {
    const char* what;
    std::string id;
    int code;
    std::string name;
  } ids[] = {
      {"URL-safe", "L3g-Pw", 200, "\"x>?\""},
      {"standard", "L3g+Pw", 200, "\"x>?\""},
      // A segment is not URL-decoded: "%2B" is no Base64, and an id that
      // does not decode names the folder's root.
      {"standard, percent-encoded", "L3g%2BPw", 200, "\"folderA\""},
      {"padded, with a stop", "L2RvY3MvYS50eHQ=%3Dtail", 200, "\"a.txt\""},
      {"unknown", "L25vcGU", 404, ""},
      {"over-long", over, 404, ""},
  };
  for (const auto& r : ids) {
    SCOPED_TRACE(r.what);
    got = a.Ask("GET", Files() + "/" + r.id);
    EXPECT_EQ(got.code, r.code) << got.body.substr(0, 300);
    if (r.code == 200)
      EXPECT_EQ(member(got.data(), "name"), r.name);
    else
      EXPECT_EQ(got.message(), "Can't find file with id '" + r.id + "'");
  }

  // The selection on a folder that keeps every file.
  got = a.Ask("PUT", Files() + "/L3g-Pw");
  EXPECT_EQ(got.message(), "command requires 'download' parameter");
  got = a.Ask("PATCH", Files() + "/L3g-Pw");
  EXPECT_EQ(got.code, 200) << got.body;
  EXPECT_EQ(member(got.data(), "name"), "\"x>?\"");
  got = a.Ask("PUT", Files() + "/L3g-Pw?download=true");
  EXPECT_EQ(got.code, 400);
  EXPECT_EQ(got.message(), "invalid value submitted for 'download' parameter");
  // Not downloading a file such a folder keeps anyway asks for nothing: done,
  // and the file stays.
  got = a.Ask("PUT", Files() + "/L3g-Pw?download=false");
  EXPECT_EQ(got.code, 200) << got.body;
  EXPECT_EQ(member(got.data(), "name"), "\"x>?\"");
  EXPECT_TRUE(file_exists(A("x>?")));

  got = a.Ask("GET", "/api/v2/folders/" + share_id_hex(secret) + "/lockedfiles?limit=0");
  ASSERT_EQ(got.code, 200) << got.body;
  EXPECT_EQ(got.data()->to_json_string(), "{ \"count\": 0, \"locked_files\": [  ] }");
  EXPECT_EQ(a.Ask("GET", "/api/v2/folders/" + share_id_hex(secret) + "/lockedfiles?limit=x").message(),
            "invalid value submitted for 'limit' parameter");

  // B becomes selective: A's new files arrive there as placeholders.
  ASSERT_EQ(pair->Stop(kB, SIGTERM, 60), 0);
  const std::string tool = std::string(QV_TEST_BINARY_DIR) + "/tests/selective_state";
  ASSERT_EQ(system((tool + " '" + pair->Storage(kB) + "' '" + pair->Folder(kB) + "' 1").c_str()), 0);
  ASSERT_TRUE(StartSide(kB)) << Logs();
  ApiClient& b = *api[kB];
  write_file(A("wanted.txt"), "wanted on B");
  write_file(A("skipped.txt"), "not wanted on B");
  ASSERT_TRUE(
      eventually([&] { return file_exists(B("wanted.txt.qvsd")) && file_exists(B("skipped.txt.qvsd")); }, 120, 200))
      << Logs();
  const std::string wanted = "L3dhbnRlZC50eHQ", skipped = "L3NraXBwZWQudHh0";
  got = b.Ask("PATCH", Files() + "/" + skipped + "?download=false");
  EXPECT_EQ(got.code, 200) << got.body;
  EXPECT_EQ(member(got.data(), "download"), "false");
  got = b.Ask("PUT", Files() + "/" + wanted + "?download=true");
  EXPECT_EQ(got.code, 200) << got.body;
  EXPECT_TRUE(eventually([&] { return read_file(B("wanted.txt")) == "wanted on B"; }, 120, 200)) << Logs();
  EXPECT_EQ(member(b.Ask("GET", Files() + "/" + wanted).data(), "download"), "true");
  EXPECT_FALSE(file_exists(B("skipped.txt")));
  EXPECT_TRUE(file_exists(B("skipped.txt.qvsd")));
}
