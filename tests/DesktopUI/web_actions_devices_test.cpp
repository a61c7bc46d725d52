// The device, master folder and identity actions: their refusals with and
// without a master folder, this device in the device list, folders left on
// other devices and added back, the master folder's key and its refusal of
// a bad one, the folders storage path under the directory policy, the
// shared stores and the identities.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "DesktopUI/WebActions.h"
#include "foundation/codecs.h"
#include "identity/MdDeviceRecords.h"
#include "identity/MdFolderRecords.h"
#include "tests/DesktopUI/action_folders_support.h"

namespace {

using Devices = ActionFolders;

// True only when the path exists and is a directory. A failed stat, as for a missing path, gives
// false.
bool IsDir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Refusals without and then with a master folder, each checked by ExpectRefused as a 500 with its
// text. Some names refuse for another reason once the master folder exists: "renamedevice" first
// lacks the master folder, then its parameters.
TEST_F(Devices, RefusalsAnswer500WithTheirTexts) {
  const ActionRefusal without_master[] = {
      {"applyconnectdevicelink", {}, "link is needed"},
      {"renamedevice", {{"peerid", "AAAA"}, {"name", "n"}}, "Master folder not present"},
      {"adddisconnectedfolder", {{"folderid", "41"}}, "can't find folder by folderid"},
      {"setfoldersstoragepath", {}, "path is needed"},
      {"mdlocalstorage", {}, "No master folder"},
      {"setmdlocalstorage", {{"value", "{}"}}, "No master folder"},
      {"mdcommands", {}, "No master folder"},
  };
  for (const ActionRefusal& c : without_master) ExpectRefused(c);
  ASSERT_EQ(StartMasterFolder(), 0);
  // Here "setdefaultsynclevel" counts an empty level as missing, and calls both "3" and "two"
  // invalid. A "setmdcommands" value that is a JSON list, and a store key with "../", both fail to
  // set.
  const ActionRefusal with_master[] = {
      {"renamedevice", {{"name", "n"}}, "peerid is needed"},
      {"renamedevice", {{"peerid", "AAAA"}}, "name is needed"},
      {"adddisconnectedfolder", {{"folderid", "x1"}}, "'folderid' parameter must be a number"},
      {"adddisconnectedfolder", {{"folderid", "999"}}, "can't find folder by folderid"},
      {"setdefaultsynclevel", {{"synclevel", ""}}, "'synclevel' parameter is required"},
      {"setdefaultsynclevel", {{"synclevel", "3"}}, "'defaultsynclevel' value is invalid"},
      {"setdefaultsynclevel", {{"synclevel", "two"}}, "'defaultsynclevel' value is invalid"},
      {"setmdcommands", {{"value", "[1]"}}, "Failed to set data"},
      {"setmdlocalstorage", {{"value", "{\"../x\": \"y\"}"}}, "Failed to set data"},
      {"setuseridentity", {}, "'username' parameter is required"},
  };
  for (const ActionRefusal& c : with_master) ExpectRefused(c);
}

// Without a master folder these reads still answer 200. The key is empty and there is no status,
// the default sync level is -1, the device list is empty, and "disconnectmf" reports error 100.
TEST_F(Devices, WithoutAMasterFolder) {
  ActionResult r = CallAction("getmasterfolder");
  ASSERT_EQ(r.status, 200) << r.json;
  EXPECT_EQ(r.reply.get_dict("value")->get_string("secret"), qstring());
  EXPECT_EQ(r.reply.get_dict("value")->find("status"), nullptr);
  EXPECT_EQ(CallAction("defaultsynclevel").reply.get_int("value"), -1);
  EXPECT_EQ(CallAction("getmfdevices").reply.get_list("value")->list_size(), 0);
  EXPECT_EQ(CallAction("disconnectmf").reply.get_int("error"), 100);
}

TEST_F(Devices, TheMasterFolderAndThisDevice) {
  ASSERT_EQ(StartMasterFolder(), 0);
  ActionResult r = CallAction("getmasterfolder");
  ASSERT_EQ(r.status, 200);
  BencEntity* v = r.reply.get_dict("value");
  // The key shown is the master folder's own key text, and it is not empty.
  EXPECT_EQ(v->get_string("secret"), GetFolderSecretText(*Master()));
  EXPECT_NE(v->get_string("secret"), qstring());
  for (const char* key : {"isconnectedmodeinitialized", "status", "totalsize", "size"})
    EXPECT_NE(v->find(key), nullptr) << key;

  // After a fresh start, this device is the only one listed. It is marked self and online, carries
  // its peer id in base32 and reports "2.3.7", the version string that "version" also reports.
  r = CallAction("getmfdevices");
  BencEntity* list = r.reply.get_list("value");
  ASSERT_EQ(list->list_size(), 1) << r.json;
  BencEntity* self = list->list_at(0);
  EXPECT_TRUE(self->get_json_bool("self"));
  EXPECT_TRUE(self->get_json_bool("online"));
  EXPECT_EQ(self->get_string("id"), SyncManager::GetMyPeerId().ToBase32());
  EXPECT_EQ(self->get_string("syncversion"), qstring("2.3.7"));
  ASSERT_NE(self->get_list("folders"), nullptr);

  // Renaming by this device's own id changes the name that the next listing shows.
  EXPECT_EQ(CallAction("renamedevice", {{"peerid", self->get_string("id").c_str()}, {"name", "laptop"}}).status, 200);
  EXPECT_EQ(CallAction("getmfdevices").reply.get_list("value")->list_at(0)->get_string("name"), qstring("laptop"));

  // A bad key leaves the master folder as it was.
  SyncMasterFolder* before = Master();
  r = CallAction("setmfsecret", {{"secret", "not a key"}});
  EXPECT_EQ(r.status, 200);
  // A bad key answers 200 with error 201 and a message in the reply, not a 500.
  EXPECT_EQ(r.reply.get_int("error"), 201) << r.json;
  EXPECT_NE(r.reply.get_string("message"), qstring());
  EXPECT_EQ(Master(), before);

  const std::string link = CallAction("connectdevicelink").reply.get_string("value").c_str();
  // rfind from position 0 checks only the prefix; the "st=mf" piece is checked anywhere in the
  // link.
  EXPECT_EQ(link.rfind("qvsync://", 0), 0u) << link;
  EXPECT_NE(link.find("&st=mf&"), std::string::npos) << link;
  // Joining the master folder this device is already in is refused by the core.
  r = CallAction("applyconnectdevicelink", {{"link", link}});
  EXPECT_EQ(r.reply.get_int("error"), 601) << r.json;

  r = CallAction("disconnectmf");
  // Defaults to -1 so that a missing "error" key fails the check instead of passing as 0.
  EXPECT_EQ(r.reply.get_int("error", -1), 0) << r.json;
  EXPECT_EQ(Master(), nullptr);
}

// A folder removed from this device but known to the master folder is listed as disconnected in
// both lists. It can be added back, but only inside the directory root.
TEST_F(Devices, FoldersLeftOnOtherDevicesAreListedAndAddedBack) {
  ASSERT_EQ(StartMasterFolder(), 0);
  ASSERT_NE(Master()->FindFolderInfo(kPlain), nullptr);
  // The removal of id 41 takes kPlain off this device, as the next assertion shows.
  ASSERT_EQ(CallAction("removefolder", {{"folderid", "41"}}).status, 200);
  ASSERT_EQ(Folder(kPlain), nullptr);

  ActionResult r = CallAction("getdisconnectedfolders");
  BencEntity* list = r.reply.get_list("value");
  ASSERT_EQ(list->list_size(), 1) << r.json;
  EXPECT_EQ(list->list_at(0)->get_string("folderid"), qstring("41"));
  EXPECT_EQ(list->list_at(0)->get_string("name"), qstring("plain"));
  // The folder list shows it too, as not on this device.
  r = CallAction("getsyncfolders");
  BencEntity* folders = r.reply.get_list("folders");
  BencEntity* record = nullptr;
  for (int64_t i = 0; i < folders->list_size(); i++)
    if (folders->list_at(i)->get_string("folderid") == qstring("41")) record = folders->list_at(i);
  ASSERT_NE(record, nullptr) << r.json;
  // Listed with sync level 0 and no path, since it has no place on this device.
  EXPECT_EQ(record->get_int("synclevel", -1), 0);
  EXPECT_EQ(record->find("path"), nullptr);

  // A path outside the directory root is refused; inside it the folder is made.
  std::string root = Path("root");
  // From here on, a path must lie under this root.
  m->SetDirectoryRoot(root.c_str());
  r = CallAction("adddisconnectedfolder", {{"folderid", "41"}, {"path", Path("outside")}});
  // The refusal comes inside "value" with error 108, and no folder is made.
  EXPECT_EQ(r.reply.get_dict("value")->get_int("error"), 108) << r.json;
  EXPECT_EQ(Folder(kPlain), nullptr);
  r = CallAction("adddisconnectedfolder", {{"folderid", "41"}, {"path", root + "/plain"}, {"force", "true"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.reply.get_dict("value")->find("error"), nullptr) << r.json;
  ASSERT_NE(Folder(kPlain), nullptr) << r.json;
  // On success, "value" holds the new folder's path and no "error".
  EXPECT_EQ(r.reply.get_dict("value")->get_string("path"), Folder(kPlain)->GetPath());
  EXPECT_EQ(CallAction("getdisconnectedfolders").reply.get_list("value")->list_size(), 0);
}

// Without a directory root, a new path is created together with its missing parents. With a root,
// only an existing directory inside it is stored. A missing one answers 100 and one outside
// answers 108, and neither is stored or created.
TEST_F(Devices, TheFoldersStoragePathFollowsTheDirectoryPolicy) {
  // Without a directory root a new path is made.
  const std::string made = Path("parent") + "/new/deeper";
  ActionResult r = CallAction("setfoldersstoragepath", {{"path", made}});
  ASSERT_EQ(r.status, 200) << r.json;
  EXPECT_EQ(r.reply.get_string("path"), qstring(made.c_str())) << r.json;
  EXPECT_TRUE(IsDir(made));
  EXPECT_EQ(CallAction("getfoldersstoragepath").reply.get_string("value"), qstring(made.c_str()));
  EXPECT_NE(CallAction("getfoldersstoragepath").reply.find("available_space"), nullptr);

  // With one, only existing directories inside it.
  std::string root = Path("root");
  std::string inside = Path("root/inside");
  m->SetDirectoryRoot(root.c_str());
  struct Case {
    std::string path;
    int error;  // 0: stored
  } cases[] = {
      {inside, 0},
      {root + "/missing", 100},
      {Path("outside") + "/new", 108},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    r = CallAction("setfoldersstoragepath", {{"path", c.path}});
    ASSERT_EQ(r.status, 200) << r.json;
    EXPECT_EQ(r.reply.get_int("error"), c.error) << r.json;
    if (c.error == 0) {
      EXPECT_EQ(r.reply.get_string("path"), qstring(c.path.c_str()));
      EXPECT_EQ(CallAction("getfoldersstoragepath").reply.get_string("value"), qstring(c.path.c_str()));
    } else {
      EXPECT_NE(r.reply.get_string("message"), qstring());
      EXPECT_EQ(r.reply.find("path"), nullptr);
      EXPECT_FALSE(IsDir(c.path));
    }
  }
  // After the two refusals, the stored path is still the last one accepted.
  EXPECT_EQ(CallAction("getfoldersstoragepath").reply.get_string("value"), qstring(inside.c_str()));
}

// Each shared store keeps the JSON text set by its "set" action, and its read must give back the
// same pair.
TEST_F(Devices, DefaultSyncLevelAndSharedStores) {
  ASSERT_EQ(StartMasterFolder(), 0);
  EXPECT_EQ(CallAction("setdefaultsynclevel", {{"synclevel", "1"}}).status, 200);
  EXPECT_EQ(CallAction("defaultsynclevel").reply.get_int("value"), 1);

  struct Case {
    const char* set;
    const char* get;
  } cases[] = {{"setmdlocalstorage", "mdlocalstorage"}, {"setmdcommands", "mdcommands"}};
  for (const Case& c : cases) {
    ASSERT_EQ(CallAction(c.set, {{"value", "{\"theme\": \"dark\"}"}}).status, 200) << c.set;
    ActionResult r = CallAction(c.get);
    ASSERT_EQ(r.status, 200);
    // The store comes back as JSON text, so the pair is found by substring.
    EXPECT_NE(std::string(r.reply.get_string("value").c_str()).find("\"theme\": \"dark\""), std::string::npos)
        << r.json;
  }
}

TEST_F(Devices, Identities) {
  // The owner's id, taken from the first test user.
  const qstring own = acl_test::user(0)->GetId();
  ActionResult r = CallAction("useridentity");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.reply.get_dict("value")->get_string("id"), own);
  // Before any master folder exists, the reply still gives this device's own id, user name and
  // device name.
  EXPECT_EQ(r.reply.get_dict("value")->get_string("username"), qstring("owner"));
  EXPECT_EQ(r.reply.get_dict("value")->get_string("devicename"), qstring("device"));
  // Identities by id come from the user's identity list, kept with the
  // master folder.
  ASSERT_EQ(StartMasterFolder(), 0);
  r = CallAction("useridentity", {{"id", own.c_str()}});
  EXPECT_EQ(r.reply.get_dict("value")->get_string("id"), own) << r.json;
  // Unknown: an empty value, still 200.
  r = CallAction("useridentity", {{"id", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}});
  EXPECT_EQ(r.status, 200);
  ASSERT_NE(r.reply.get_dict("value"), nullptr);
  EXPECT_EQ(r.reply.get_dict("value")->find("id"), nullptr) << r.json;

  // This device's identity and the managed folder's other user, ordered by id.
  r = CallAction("useridentities");
  BencEntity* list = r.reply.get_list("value");
  ASSERT_EQ(list->list_size(), 2) << r.json;
  // The two identities come ordered by id, compared as C strings.
  EXPECT_LT(strcmp(list->list_at(0)->get_string("id").c_str(), list->list_at(1)->get_string("id").c_str()), 0);
  bool has_invitee = false;
  // Besides this device's identity, the other entry must be the managed folder's user named
  // "invitee".
  for (int64_t i = 0; i < 2; i++) has_invitee |= list->list_at(i)->get_string("username") == qstring("invitee");
  EXPECT_TRUE(has_invitee) << r.json;
}

}  // namespace
