// The router on small tables: rows are tried in order, a literal row placed
// before a parameter row wins, a match never backtracks to a sibling,
// queries and a trailing "/" take no part, parameters of braces reach the
// handler (a client's own "#name" or "##PATH" is replaced), and the prefix
// tells API paths from the rest.
#include "http/Router.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/bencoding.h"
#include "http/HttpRequest.h"

namespace {

// Answers 200 + its row number, and names the row in the answer.
int row_handler(uint64_t data, int64_t, BencEntity&, qstring&, qstring& answer, SyncApiConnection*) {
  answer = std::to_string(data).c_str();
  return 200 + static_cast<int>(data);
}

const RouteRecord kRows[] = {
    {kHttpGet, "/api/v2/folders", row_handler, 1},
    {kHttpPost, "/api/v2/folders", row_handler, 2},
    {kHttpGet, "/api/v2/folders/activity", row_handler, 3},
    {kHttpGet, "/api/v2/folders/{fid}", row_handler, 4},
    {kHttpPatch, "/api/v2/folders/{fid}", row_handler, 5},
    {kHttpGet, "/api/v2/folders/{fid}/peers/{pid}", row_handler, 6},
    {kHttpGet, "/api/v2/folders/{fid}/peers/{pid}/queue", row_handler, 7},
    // Behind a parameter segment that already leads on: never reached.
    {kHttpGet, "/api/v2/folders/special/peers/x/y", row_handler, 8},
    {kHttpGet, "/api/v2/client", row_handler, 9},
};

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override { table_ = Router::Create(kRows, sizeof kRows / sizeof kRows[0]); }
  void TearDown() override { Router::Destroy(table_); }

  // The row reached (0: none) and the parameters it got.
  int Reach(const char* path, HttpMethod method, BencEntity* params_out = nullptr) {
    BencEntity params;
    params.init_dict();
    qstring type, answer;
    int status = Router::Dispatch(path, static_cast<uint64_t>(method), 1, params, type, answer, nullptr);
    if (params_out) params_out->move_from(params);
    return status == 0 ? 0 : status - 200;
  }

  RouteTable* table_ = nullptr;
};

TEST_F(RouterTest, RowsAreReachedInTableOrderWithoutBacktracking) {
  struct Case {
    const char* path;
    HttpMethod method;
    int row;
  };
  const Case cases[] = {
      {"/api/v2/folders", kHttpGet, 1},
      {"/api/v2/folders", kHttpPost, 2},
      {"/api/v2/folders", kHttpDelete, 0},
      {"/api/v2/folders/activity", kHttpGet, 3},
      {"/api/v2/folders/activity", kHttpPatch, 5},  // a parameter takes it for another method
      {"/api/v2/folders/123", kHttpGet, 4},
      {"/api/v2/folders/123", kHttpDelete, 0},
      {"/api/v2/folders/?x=1", kHttpGet, 1},
      {"/api/v2/folders?x=1&y=/z", kHttpGet, 1},
      {"/api/v2/folders/", kHttpGet, 1},
      {"/api/v2/folders/7/peers/9", kHttpGet, 6},
      {"/api/v2/folders/7/peers/9/queue", kHttpGet, 7},
      {"/api/v2/folders/7/peers/9/queue/more", kHttpGet, 0},
      {"/api/v2/folders/7/peers", kHttpGet, 0},
      // "special" continues below the parameter node; the literal row after
      // it is never tried.
      {"/api/v2/folders/special/peers/x/y", kHttpGet, 0},
      {"/api/v2/client", kHttpGet, 9},
      {"/api/v2/clients", kHttpGet, 0},
      {"/api/v2", kHttpGet, 0},
      {"/api/v1/folders", kHttpGet, 0},
      {"", kHttpGet, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + http_method_name(c.method));
    EXPECT_EQ(Reach(c.path, c.method), c.row);
  }
}

TEST_F(RouterTest, ParametersComeFromThePathAndTheRouterOnly) {
  BencEntity params;
  EXPECT_EQ(Reach("/api/v2/folders/ab%20c/peers/p1/queue?x=1", kHttpGet, &params), 7);
  // As it stands in the path: not URL-decoded.
  EXPECT_EQ(params.get_string("#fid"), "ab%20c");
  EXPECT_EQ(params.get_string("#pid"), "p1");
  EXPECT_EQ(params.get_string("##PATH"), "/api/v2/folders/ab%20c/peers/p1/queue");
  EXPECT_EQ(params.get_string("##METHOD"), "GET");

  // A client that names the router's parameters itself gets them replaced.
  BencEntity spoofed;
  spoofed.init_dict();
  spoofed.set_string("#fid", "999");
  spoofed.set_string("##PATH", "/elsewhere");
  spoofed.set_string("##METHOD", "DELETE");
  qstring type, answer;
  EXPECT_EQ(Router::Dispatch("/api/v2/folders/5", kHttpPatch, 1, spoofed, type, answer, nullptr), 205);
  EXPECT_EQ(spoofed.get_string("#fid"), "5");
  EXPECT_EQ(spoofed.get_string("##PATH"), "/api/v2/folders/5");
  EXPECT_EQ(spoofed.get_string("##METHOD"), "PATCH");
}

TEST_F(RouterTest, ThePrefixTellsApiPaths) {
  EXPECT_EQ(Router::Prefix(table_), "/api/v2/");
  EXPECT_TRUE(Router::IsApiPath("/api/v2/"));
  EXPECT_TRUE(Router::IsApiPath("/api/v2/anything"));
  EXPECT_FALSE(Router::IsApiPath("/api/v2"));
  EXPECT_FALSE(Router::IsApiPath("/api?method=get_folders"));
  EXPECT_FALSE(Router::IsApiPath(nullptr));

  // A prefix never reaches into a parameter segment, and stops at a '/'.
  const RouteRecord other[] = {{kHttpGet, "/x/{a}/b", row_handler, 1}, {kHttpGet, "/x/{a}/c", row_handler, 2}};
  const RouteRecord odd[] = {{kHttpGet, "/api/value", row_handler, 1}, {kHttpGet, "/api/vault", row_handler, 2}};
  RouteTable* t1 = Router::Create(other, 2);
  RouteTable* t2 = Router::Create(odd, 2);
  EXPECT_EQ(Router::Prefix(t1), "/x/");
  EXPECT_EQ(Router::Prefix(t2), "/api/");
  // Tables are asked in order of creation.
  EXPECT_EQ(Reach("/x/1/c", kHttpGet), 2);
  EXPECT_EQ(Reach("/api/vault", kHttpGet), 2);
  Router::Destroy(t1);
  Router::Destroy(t2);
  EXPECT_FALSE(Router::IsApiPath("/x/1/c"));
  EXPECT_EQ(Reach("/x/1/c", kHttpGet), 0);
}

TEST(RouterNames, MethodNames) {
  const char* expected[] = {"GET", "HEAD", "", "DELETE", "POST", "PUT", "PATCH", "ANY", ""};
  for (uint64_t i = 0; i < 9; i++) EXPECT_STREQ(Router::MethodName(i), expected[i]) << i;
}

}  // namespace
