// The version-2 route table as the router sees it: every row is reached by
// its own method and a sample path (no row hides another), with its path
// parameters; the order of the rows decides between a literal segment and a
// parameter; and the handler frame answers 503 while the core is loading,
// before it looks at any parameter.
#include "api/ApiRouteTable.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "api/ApiHandlerFrame.h"
#include "api/SyncDevApiV2.h"
#include "foundation/bencoding.h"
#include "http/HttpRequest.h"
#include "http/Router.h"

namespace {

// Answers with the row it was given as data.
int which_row(uint64_t data, int64_t, BencEntity& params, qstring&, qstring& answer, SyncApiConnection*) {
  answer = params.to_json_string();
  const auto* row = reinterpret_cast<const ApiRouteRow*>(data);
  size_t count = 0;
  return 1000 + static_cast<int>(row - api_route_rows(&count));
}

class ApiRouteTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rows_ = api_route_rows(&count_);
    std::vector<RouteRecord> records;
    for (size_t i = 0; i < count_; i++)
      records.push_back({rows_[i].method, rows_[i].path, which_row, reinterpret_cast<uint64_t>(&rows_[i])});
    table_ = Router::Create(records.data(), records.size());
  }
  void TearDown() override { Router::Destroy(table_); }

  // The row number reached (-1: none) and the parameters set.
  int Reach(const std::string& path, uint64_t method, BencEntity* params = nullptr) {
    BencEntity p;
    p.init_dict();
    qstring type, answer;
    int status = Router::Dispatch(path.c_str(), method, 1, p, type, answer, nullptr);
    if (params) params->move_from(p);
    return status == 0 ? -1 : status - 1000;
  }

  const ApiRouteRow* rows_ = nullptr;
  size_t count_ = 0;
  RouteTable* table_ = nullptr;
};

TEST_F(ApiRouteTableTest, EveryRowIsReachedWithItsParameters) {
  ASSERT_EQ(count_, 54u);
  EXPECT_EQ(Router::Prefix(table_), "/api/v2/");
  for (size_t i = 0; i < count_; i++) {
    const ApiRouteRow& row = rows_[i];
    SCOPED_TRACE(std::string(http_method_name(static_cast<HttpMethod>(row.method))) + " " + row.path);
    // "{name}" becomes "name-7", so each parameter's value is its own.
    std::string path = row.path;
    std::map<std::string, std::string> expected;
    for (size_t open; (open = path.find('{')) != std::string::npos;) {
      size_t close = path.find('}', open);
      std::string name = path.substr(open + 1, close - open - 1);
      expected["#" + name] = name + "-7";
      path.replace(open, close - open + 1, name + "-7");
    }
    BencEntity params;
    int reached = Reach(path + "?x=1", row.method, &params);
    ASSERT_GE(reached, 0);
    // Rows 10 and 11 share a handler, so compare what the rows are.
    EXPECT_STREQ(rows_[reached].path, row.path);
    EXPECT_EQ(rows_[reached].method, row.method);
    for (const auto& [name, value] : expected) EXPECT_EQ(params.get_string(name.c_str()), value.c_str()) << name;
    EXPECT_EQ(params.get_string("##PATH"), path.c_str());
    EXPECT_EQ(Reach(path + "/", row.method), reached);
  }
}

TEST_F(ApiRouteTableTest, RowOrderDecidesBetweenLiteralAndParameter) {
  auto name_of = [&](const std::string& path, uint64_t method) {
    int row = Reach(path, method);
    return std::string(row < 0 ? "none" : rows_[row].name);
  };
  BencEntity params;
  EXPECT_EQ(name_of("/api/v2/folders/activity", kHttpGet), "GetFoldersActivity");
  ASSERT_GE(Reach("/api/v2/folders/123", kHttpGet, &params), 0);
  EXPECT_EQ(params.get_string("#fid"), "123");
  EXPECT_EQ(name_of("/api/v2/folders/123", kHttpGet), "getFolder");
  EXPECT_EQ(name_of("/api/v2/client/settings/advanced/net.mtu", kHttpGet), "getClientSettingsAdvanced");
  EXPECT_EQ(name_of("/api/v2/debug/log.json", kHttpGet), "getDebugLogJson");
  EXPECT_EQ(name_of("/api/v2/folders/1/files/2", kHttpPatch), "updateFolderFile");
  // Methods without a row of that path.
  EXPECT_EQ(name_of("/api/v2/folders/1/activity", kHttpDelete), "none");
  EXPECT_EQ(name_of("/api/v2/token", kHttpPost), "none");
  EXPECT_EQ(name_of("/api/v2/folders", kHttpHead), "none");
  EXPECT_EQ(name_of("/api/v2/folders/1/peers/2/queue/3", kHttpGet), "none");
}

TEST(ApiHandlerFrame, AnswersLoadingBeforeLookingAtParameters) {
  size_t count = 0;
  const ApiRouteRow* rows = api_route_rows(&count);
  // No core has loaded its state in this program.
  for (size_t i : {size_t{0}, size_t{24}, count - 1}) {
    BencEntity params;
    params.init_dict();
    params.set_string("##PATH", rows[i].path);
    params.set_string("##METHOD", "GET");
    params.set_string("unknown", "1");
    qstring type, answer;
    int status = api_run_route(reinterpret_cast<uint64_t>(&rows[i]), 1, params, type, answer, nullptr);
    EXPECT_EQ(status, 503);
    EXPECT_EQ(type, "application/json; charset=utf-8");
    EXPECT_EQ(answer, "{ \"message\": \"The application is currently loading.\", \"method\": \"GET\", \"path\": \"" +
                          std::string(rows[i].path) + "\", \"status\": 1 }");
  }
}

TEST(ApiHandlerFrame, RegisteringTwiceAndUnregisteringTwice) {
  EXPECT_TRUE(SyncDevApiV2::RegisterRoutes());
  EXPECT_FALSE(SyncDevApiV2::RegisterRoutes());
  EXPECT_TRUE(Router::IsApiPath("/api/v2/folders"));
  EXPECT_TRUE(SyncDevApiV2::UnregisterRoutes());
  EXPECT_FALSE(SyncDevApiV2::UnregisterRoutes());
  EXPECT_FALSE(Router::IsApiPath("/api/v2/folders"));
}

}  // namespace
