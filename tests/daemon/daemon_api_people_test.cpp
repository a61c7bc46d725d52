// People, keys and links through the developer API on the real daemon: a
// device without an identity answers the absence of each thing, an access
// request that matches nothing is not found, an owner is made with its
// master folder and cleared again, folder keys are generated or checked, and a web share link is refused
// while no link server is set.
#include <string>

#include "tests/daemon/api_client.h"

using ApiPeopleTest = ApiDaemonTest;

TEST_F(ApiPeopleTest, AnswersWithoutIdentityOrRequests) {
  const std::string folder = dir / "folder";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  const std::string secret = fresh_secret();
  ASSERT_TRUE(Start(", \"shared_folders\": [" + loopback_folder(secret, folder) + "]"));
  const std::string fid = share_id_hex(secret);
  // A Base32 string of the length user ids take here; no user or request with it exists on this
  // device.
  const std::string base32_user(52, 'A');

  const struct {
    const char* what;
    const char* method;
    std::string path;
    int code;
    std::string data;  // the "data" JSON, or the message
  } rows[] = {
      {"no owner", "GET", "/api/v2/owner", 404, "Owner not associated with this installation"},
      {"no identity database", "GET", "/api/v2/users", 400, "Identity is not created"},
      {"no such user", "GET", "/api/v2/users/" + base32_user, 404, "Could not find user with that user ID"},
      {"no requests", "GET", "/api/v2/accessrequests", 200, "{ \"requests\": [  ] }"},
      {"no requests of the folder", "GET", "/api/v2/folders/" + fid + "/accessrequests", 200, "{ \"requests\": [  ] }"},
      {"no users of the folder", "GET", "/api/v2/folders/" + fid + "/users", 200, "{ \"users\": [  ] }"},
      {"no such folder user", "GET", "/api/v2/folders/" + fid + "/users/" + base32_user, 404,
       "User ID not found for folder"},
      {"an answer to no request", "PATCH", "/api/v2/folders/" + fid + "/accessrequests/" + base32_user + "?status=2",
       404, "Access request not found"},
      {"a status above 4", "PATCH", "/api/v2/folders/" + fid + "/accessrequests/" + base32_user + "?status=5", 400,
       "invalid value submitted for 'status' parameter"},
      {"a fingerprint that is not Base32", "PATCH", "/api/v2/folders/" + fid + "/accessrequests/%2A%2A?status=2", 400,
       "invalid value submitted for 'fingerprint' parameter"},
      {"a request of another folder", "PATCH", "/api/v2/folders/77/accessrequests/" + base32_user + "?status=2", 404,
       "Can't find folder with id '77'"},
      {"clearing an identity there is not", "POST", "/api/v2/owner?username=", 200, "<none>"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    ApiClient::Answer got = Ask(r.method, r.path);
    EXPECT_EQ(got.code, r.code) << got.body;
    if (r.code < 300)
      EXPECT_EQ(got.data() ? std::string(got.data()->to_json_string()) : "<none>", r.data) << got.body;
    else
      EXPECT_EQ(got.message(), r.data) << got.body;
  }
  // Clearing without an identity answered 200 yet made no owner.
  EXPECT_EQ(Ask("GET", "/api/v2/owner").code, 404);

  // An owner comes with its master folder.
  ApiClient::Answer made = Ask("POST", "/api/v2/owner?username=alice");
  // Creating an owner answers 201, and reading it back gives the same id.
  ASSERT_EQ(made.code, 201) << made.body;
  EXPECT_EQ(member(made.data(), "username"), "\"alice\"");
  ApiClient::Answer owner = Ask("GET", "/api/v2/owner");
  EXPECT_EQ(owner.code, 200) << owner.body;
  EXPECT_EQ(member(owner.data(), "id"), member(made.data(), "id"));
  // An empty username clears the owner again, after which reading it is 404 once more.
  EXPECT_EQ(Ask("POST", "/api/v2/owner?username=").code, 200);
  EXPECT_EQ(Ask("GET", "/api/v2/owner").code, 404);
}

TEST_F(ApiPeopleTest, KeysAndLinks) {
  const std::string folder = dir / "folder";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  const std::string secret = fresh_secret();
  ASSERT_TRUE(Start(", \"shared_folders\": [" + loopback_folder(secret, folder) + "]"));
  const std::string fid = share_id_hex(secret);

  // New keys of each generation, each checked again.
  for (const char* type : {"", "?type=0", "?type=1"}) {
    SCOPED_TRACE(type);
    ApiClient::Answer made = Ask("POST", std::string("/api/v2/secret") + type);
    ASSERT_EQ(made.code, 200) << made.body;
    const std::string secret = member(made.data(), "secret");
    ASSERT_GT(secret.size(), 2u);
    // Index 6 of "?type=1" is its digit; index 1 of the secret skips its opening quote.
    EXPECT_EQ(secret[1], *type && type[6] == '1' ? 'D' : 'A') << made.body;
    // The quotes are stripped before the key goes back into a query.
    const std::string key = secret.substr(1, secret.size() - 2);
    // Checking a key answers the same key and the same read-only key that were made with it.
    ApiClient::Answer checked = Ask("POST", "/api/v2/secret?secret=" + key);
    EXPECT_EQ(member(checked.data(), "secret"), secret);
    EXPECT_EQ(member(checked.data(), "rosecret"), member(made.data(), "rosecret"));
    // The read-only key answers itself and its read-only form.
    const std::string ro = member(made.data(), "rosecret");
    // A read-only key given back answers itself in both "secret" and "rosecret".
    ApiClient::Answer read_only = Ask("POST", "/api/v2/secret?secret=" + ro.substr(1, ro.size() - 2));
    ASSERT_EQ(read_only.code, 200) << read_only.body;
    EXPECT_EQ(member(read_only.data(), "secret"), ro);
    EXPECT_EQ(member(read_only.data(), "rosecret"), ro);
  }
  // The prefix is empty, so each row carries its whole path and query.
  check_ask_rows(*api_, "POST", "",
                 {
                     {"a third kind", "/api/v2/secret?type=2", 400, "invalid value submitted for 'type' parameter"},
                     {"a key that does not parse", "/api/v2/secret?secret=not-a-key", 400,
                      "invalid value submitted for 'secret' parameter"},
                     {"a web link needs a link server", "/api/v2/folders/" + fid + "/link?timelimit=3600&permissions=3",
                      400, "No share link server is set: only a 'qvsync' link can be made."},
                     {"a link without its time limit", "/api/v2/folders/" + fid + "/link", 400,
                      "command requires 'timelimit' parameter"},
                     {"owner-level links at most", "/api/v2/folders/" + fid + "/link?timelimit=1&permissions=5", 400,
                      "invalid value submitted for 'permissions' parameter"},
                     {"a link of another kind", "/api/v2/folders/" + fid + "/link?timelimit=1&linktype=ftp", 400,
                      "invalid value submitted for 'linktype' parameter"},
                     {"a link of no folder", "/api/v2/folders/9/link?timelimit=1", 400,
                      "invalid value submitted for 'id' parameter"},
                     {"garbage is no link", "/api/v2/link/parse?link=%00%ff%20garbage", 400,
                      "invalid value submitted for 'link' parameter"},
                     {"parse needs a link", "/api/v2/link/parse", 400, "command requires 'link' parameter"},
                 });
  // The refused web link logs this line; the test waits because the log reaches its file a moment
  // after the answer, and the assertion check below reads the log only up to this line.
  EXPECT_TRUE(WaitForLog("postFolderLink called with bad parameters.")) << Log();
  // Reading a read-only key breaks no precondition of the key: no assertion
  // up to the refused link's line, logged after the keys were read.
  EXPECT_EQ(Log().find("assert failed"), std::string::npos);
}
