// The developer API's route families asked by a Python client of the
// standard library (tests/daemon/api_routes.py) on a pair of real daemons
// sharing a folder: A's folder holds a small tree and A asks a loopback
// update service the script runs. The script prints each row that fails.
#include <string>

#include "tests/daemon/api_client.h"
#include "tests/daemon/pair_test.h"

namespace {

constexpr int kA = 0, kB = 1;

using ApiFromPythonTest = PairTest;

}  // namespace

TEST_F(ApiFromPythonTest, RouteFamilies) {
  pair->SetWebui(kA, kApiWebui);
  pair->SetWebui(kB, kApiWebui);
  ASSERT_EQ(mkdir(A("docs").c_str(), 0755), 0);
  write_file(A("docs/a.txt"), "first file\n");
  write_file(A("x>?"), "a name whose identifier differs between the alphabets");
  const std::string update_port = std::to_string(sync_pair::free_port());
  write_file(pair->Storage(kA) + "/debug.txt", "{\"update_server\": \"http://127.0.0.1:" + update_port + "\"}");
  std::unique_ptr<ApiClient> a = StartWithApi(*pair, kA, dir / "jarA");
  std::unique_ptr<ApiClient> b = StartWithApi(*pair, kB, dir / "jarB");
  ASSERT_TRUE(a && b);
  ASSERT_EQ(pair->WaitAlike(kA, kB, 120), "");

  const std::string out = run(std::string("python3 ") + QV_TEST_SOURCE_DIR + "/tests/daemon/api_routes.py --port " +
                              a->port() + " --peer-port " + b->port() + " --update-port " + update_port +
                              " --user admin --password s3cret 2>&1; echo \"exit $?\"");
  EXPECT_TRUE(contains(out, "\nexit 0\n")) << out << "A:\n" << tail(pair->Log(kA));
}
