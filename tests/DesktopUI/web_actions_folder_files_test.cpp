// The folder actions on entries: their refusals with their texts, and their
// answers on a folder just added (a files controller, no entries yet).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "foundation/codecs.h"
#include "tests/DesktopUI/action_folders_support.h"

namespace {

using FolderFiles = ActionFolders;

// Every case must answer 500 with its text. "queue" without a peer is refused the same way as with
// an unknown peer. "getfileslist" finds no node at "/" in folder 41, while a freshly added folder
// answers "/" in the next test.
TEST_F(FolderFiles, RefusalsAnswer500WithTheirTexts) {
  const ActionRefusal cases[] = {
      {"queue", {{"folderid", "41"}, {"max", "0"}}, "'max' must be a positive number"},
      {"queue", {{"folderid", "41"}, {"max", "-3"}}, "'max' must be a positive number"},
      {"queue", {{"folderid", "999"}}, "can't find folder by folderid"},
      {"queue",
       {{"folderid", "41"}, {"peer", "0000000000000000000000000000000000000000"}},
       "can't find peer by peer_id"},
      {"queue", {{"folderid", "41"}}, "can't find peer by peer_id"},
      {"getarchivefilepath", {{"folderid", "999"}, {"hash", "AAAA"}}, "can't find folder by folderid"},
      {"getarchivefilepath", {{"folderid", "41"}}, "'hash' value is invalid"},
      {"getarchivefilepath", {{"folderid", "41"}, {"hash", "not base64!"}}, "invalid hash is specified"},
      {"getarchivefilepath", {{"folderid", "41"}, {"hash", "AAAA"}}, "invalid hash is specified"},
      {"getlockedfiles", {{"folderid", "999"}}, "can't find folder by folderid"},
      {"getlockedfiles", {{"folderid", "41"}}, "can't get locked files"},
      {"getfileslist", {{"folderid", "4x"}}, "'folderid' parameter must be a number"},
      {"getfileslist", {{"folderid", "999"}}, "No folder with such id"},
      {"getfileslist", {}, "No folder with such id"},
      {"getfileslist", {{"folderid", "41"}, {"path", "/"}}, "Node for specified path does not exist"},
      {"setfilemode", {{"folderid", "-1"}}, "'folderid' parameter must be a number"},
      {"setfilemode", {{"folderid", "999"}}, "No folder with such id"},
      {"setfilemode", {{"folderid", "41"}, {"path", "a"}}, "The folder is not in selective sync mode"},
  };
  for (const ActionRefusal& c : cases) ExpectRefused(c);
  // A selective folder without the entry changes nothing.
  EXPECT_EQ(CallAction("setfilemode", {{"folderid", "43"}, {"path", "missing"}, {"selected", "true"}}).status, 200);
}

// A folder just added with selective sync answers every read with empty results rather than
// refusals.
TEST_F(FolderFiles, AnswersOnAFolderWithoutEntries) {
  ActionResult added = CallAction("addsyncfolder", {{"path", Path("fresh")}, {"selectivesync", "true"}});
  ASSERT_EQ(added.status, 200);
  const std::string id = added.reply.get_dict("value")->get_string("folderid").c_str();
  ASSERT_FALSE(id.empty()) << added.json;

  // "requestid" is echoed back unchanged in "value".
  ActionResult r = CallAction("getfileslist", {{"folderid", id}, {"path", "/"}, {"requestid", "7"}});
  ASSERT_EQ(r.status, 200) << r.json;
  BencEntity* v = r.reply.get_dict("value");
  EXPECT_EQ(v->get_string("requestid"), qstring("7"));
  // The default -1 makes a missing "totalsize" fail the check instead of reading as 0.
  EXPECT_EQ(v->get_int64("totalsize", -1), 0);
  EXPECT_EQ(v->get_list("files")->list_size(), 0);
  r = CallAction("getfileslist", {{"folderid", id}, {"path", "no/such/dir"}});
  EXPECT_EQ(r.reply.get_string("error"), qstring("Node for specified path does not exist"));

  r = CallAction("getlockedfiles", {{"folderid", id}});
  ASSERT_EQ(r.status, 200) << r.json;
  EXPECT_EQ(r.reply.get_dict("value")->get_int("count", -1), 0);
  EXPECT_EQ(r.reply.get_dict("value")->get_list("locked_files")->list_size(), 0);
  // A "limit" of 0 is refused, while the call without a limit answers.
  EXPECT_EQ(CallAction("getlockedfiles", {{"folderid", id}, {"limit", "0"}}).reply.get_string("error"),
            qstring("'limit' has invalid value"));

  // A well-formed hash of no archived version answers an empty path.
  uint8_t hash[20] = {1, 2, 3};
  char* text = base64_encode(hash, sizeof hash, nullptr, false, false);
  r = CallAction("getarchivefilepath", {{"folderid", id}, {"hash", text}});
  // The encoded text is freed right after the call, which has finished with it by then.
  free(text);
  ASSERT_EQ(r.status, 200) << r.json;
  EXPECT_EQ(r.reply.get_string("value"), qstring());

  // A missing entry in a selective folder is accepted, as for folder 43 above.
  EXPECT_EQ(CallAction("setfilemode", {{"folderid", id}, {"path", "none"}, {"selected", "true"}}).status, 200);
}

}  // namespace
