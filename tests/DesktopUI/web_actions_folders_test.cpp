// The folder actions over a core with a plain, a read-only, a selective and a
// managed folder: each action's refusals with their texts, the folder list's
// records, adding, moving and removing folders under the directory policy,
// temporary folders that stay in the temporary folder, and "deletepath",
// which deletes only what "removefolder" removed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "foundation/FileUtil.h"
#include "platform/StandardDirs.h"
#include "sync/KnownHosts.h"
#include "tests/DesktopUI/action_folders_support.h"

namespace {

using Folders = ActionFolders;

// True only when the path exists and is a directory. A failed stat gives false.
bool IsDir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folder record of "getsyncfolders" with that id, null when absent.
BencEntity* Listed(ActionResult& r, uint64_t id) {
  BencEntity* list = r.reply.get_list("folders");
  for (int64_t i = 0; list && i < list->list_size(); i++) {
    BencEntity* item = list->list_at(i);
    if (item->get_string("folderid") == qstring(std::to_string(id).c_str())) return item;
  }
  return nullptr;
}

// Each case must answer 500 with its text. "removefolder" gives the same text for an unknown id as
// for none. A "type" for "secret" other than 0 or 1 is refused. Ports 0 and 65536 are refused,
// while 65535 is accepted in the known hosts test.
TEST_F(Folders, RefusalsAnswer500WithTheirTexts) {
  const ActionRefusal cases[] = {
      {"addsyncfolder", {}, "'path' parameter is required"},
      {"getsuggestedpath", {}, "'foldername' parameter is required"},
      {"createtempfolder", {}, "'name' parameter is required"},
      {"removefolder", {{"folderid", "999"}}, "'folder' parameter is required and must be valid"},
      {"removefolder", {}, "'folder' parameter is required and must be valid"},
      {"deletepath", {}, "'path' parameter is required"},
      {"secret", {{"type", "2"}}, "'type' parameter must be 0 or 1"},
      {"secret", {{"type", "x"}}, "'type' parameter must be 0 or 1"},
      {"secret", {{"secret", ""}}, "Invalid 'secret' parameter"},
      {"secret", {{"secret", "not a key"}}, "'Invalid secret key"},
      {"folderpref", {{"folderid", "999"}}, "can't find folder by folderid"},
      {"folderpref", {{"folderid", "-41"}}, "can't find folder by folderid"},
      {"setfolderpref", {}, "can't find folder by folderid"},
      {"setselectivesync", {{"folderid", "x"}}, "can't find folder by folderid"},
      {"knownhosts", {{"folderid", ""}}, "can't find folder by folderid"},
      {"removeknownhosts", {{"folderid", "41"}}, "'folderid' and 'index' parameters are required"},
      {"removeknownhosts", {{"folderid", "41"}, {"index", "one"}}, "'index' contains invalid value"},
      {"removeknownhosts", {{"folderid", "41"}, {"index", "0"}}, "Can't find known host at specified index"},
      {"addknownhost", {{"folderid", "41"}, {"addr", "h"}}, "'folderid', 'addr', 'port' parameters are required"},
      {"addknownhost",
       {{"folderid", "41"}, {"addr", "h"}, {"port", "0"}},
       "'port' value must specify a valid socket port number"},
      {"addknownhost",
       {{"folderid", "41"}, {"addr", "h"}, {"port", "65536"}},
       "'port' value must specify a valid socket port number"},
      {"addknownhost",
       {{"folderid", "41"}, {"addr", "[[]]"}, {"port", "3000"}},
       "'addr' value must specify a host name or address"},
      {"updatepath", {{"folderid", "999"}, {"newpath", "/tmp"}}, "can't find folder by folderid"},
      {"updatepath", {{"folderid", "41"}}, "'newpath' parameter is required"},
  };
  for (const ActionRefusal& c : cases) ExpectRefused(c);
}

TEST_F(Folders, TheListShowsEachKindOfFolder) {
  ActionResult r = CallAction("getsyncfolders");
  ASSERT_EQ(r.status, 200) << r.json;
  // Defaults to true so that a missing "loading" fails the check.
  EXPECT_FALSE(r.reply.get_json_bool("loading", true));
  ASSERT_NE(r.reply.get_dict("speed"), nullptr);
  ASSERT_NE(r.reply.get_list("corestate"), nullptr);

  // Key fields per kind of folder: a read-write key gives type 1 with a read-only key, and a
  // read-only key gives type 2 with none. The managed folder has no key and type 0. Only the
  // read-only folder is not writable, and only the selective one has sync level 1.
  struct Case {
    uint64_t id;
    bool has_secret;
    int secrettype;
    bool readonlysecret;
    bool writable;
    int synclevel;
    bool managed;
  } cases[] = {
      {kPlain, true, 1, true, true, 2, false},
      {kReadOnly, true, 2, false, false, 2, false},
      {kSelective, true, 1, true, true, 1, false},
      {kManaged, false, 0, false, true, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    BencEntity* f = Listed(r, c.id);
    ASSERT_NE(f, nullptr) << r.json;
    EXPECT_EQ(f->find("secret") != nullptr, c.has_secret);
    EXPECT_EQ(f->get_int("secrettype"), c.secrettype);
    EXPECT_EQ(f->find("readonlysecret") != nullptr, c.readonlysecret);
    EXPECT_EQ(f->get_json_bool("iswritable"), c.writable);
    EXPECT_EQ(f->get_int("synclevel"), c.synclevel);
    EXPECT_EQ(f->get_json_bool("ismanaged"), c.managed);
    EXPECT_EQ(f->get_string("path"), Folder(c.id)->GetPath());
    // The archive path is the folder path with "/.sync/Archive" added.
    EXPECT_EQ(f->get_string("archive"), qstring(Folder(c.id)->GetPath() + "/.sync/Archive"));
    // Every kind has the same common keys, and none has "disabled".
    for (const char* key :
         {"name",          "files",         "size",         "error",     "indexing", "has_key",    "status",
          "up_speed",      "down_speed",    "down_status",  "up_status", "down_eta", "up_eta",     "date_added",
          "last_modified", "archive_files", "archive_size", "paused",    "stopped",  "total_size", "available_space",
          "peers"})
      EXPECT_NE(f->find(key), nullptr) << key;
    EXPECT_EQ(f->find("disabled"), nullptr);
  }
  EXPECT_EQ(Listed(r, kPlain)->get_string("secret"), plain_key);
  EXPECT_EQ(Listed(r, kReadOnly)->get_string("secret"), readonly_key);
  // The owner's own access; nobody else uses the managed folder yet.
  EXPECT_EQ(Listed(r, kManaged)->get_int("access"), 4) << r.json;
}

// Four is the number of folders the fixture runs, so a listed master folder would make the count
// five.
TEST_F(Folders, TheListAddsTheUsersFoldersNotOnThisDevice) {
  ASSERT_EQ(StartMasterFolder(), 0);
  ActionResult r = CallAction("getsyncfolders");
  ASSERT_EQ(r.status, 200);
  // The master folder itself is not listed.
  EXPECT_EQ(r.reply.get_list("folders")->list_size(), 4) << r.json;
}

// Each add answers 200 with "value" holding the requested path. A path outside the root gives
// error 108 and a message, adds no folder and creates no directory.
TEST_F(Folders, AddingAFolderFollowsTheDirectoryPolicy) {
  std::string root = Path("root");
  std::string outside = Path("outside");
  m->SetDirectoryRoot(root.c_str());
  struct Case {
    std::string path;
    bool added;
  } cases[] = {
      {root + "/new", true},
      {outside + "/new", false},
      {root + "/../outside/escape", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Compared afterwards: a refused add must leave the folder count as it was.
    size_t before = m->GetFolders().size();
    ActionResult r = CallAction("addsyncfolder", {{"path", c.path}});
    ASSERT_EQ(r.status, 200) << r.json;
    BencEntity* v = r.reply.get_dict("value");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->get_string("path"), qstring(c.path.c_str()));
    EXPECT_EQ(m->GetFolders().size(), before + (c.added ? 1 : 0));
    if (c.added) {
      EXPECT_NE(v->get_string("folderid"), qstring()) << r.json;
      EXPECT_EQ(v->get_int("secrettype"), 1) << r.json;
      EXPECT_NE(v->get_string("readonlysecret"), qstring());
    } else {
      EXPECT_EQ(v->get_int("error"), 108) << r.json;
      EXPECT_NE(v->get_string("message"), qstring());
      EXPECT_EQ(v->find("folderid"), nullptr);
    }
  }
  EXPECT_FALSE(IsDir(outside + "/new"));
  EXPECT_FALSE(IsDir(outside + "/escape"));
}

TEST_F(Folders, AnEncryptedAddThatFailsSaysSo) {
  // Adding an existing folder's path with encryption fails with a nonzero error, yet the reply
  // still reports that encryption is possible.
  ActionResult r = CallAction("addsyncfolder", {{"path", Folder(kPlain)->GetPath().c_str()}, {"encrypted", "true"}});
  ASSERT_EQ(r.status, 200);
  BencEntity* v = r.reply.get_dict("value");
  EXPECT_NE(v->get_int("error"), 0) << r.json;
  EXPECT_TRUE(v->get_json_bool("canencrypt")) << r.json;
}

TEST_F(Folders, MovingAFolderFollowsTheDirectoryPolicy) {
  std::string root = Path("root");
  m->SetDirectoryRoot(root.c_str());
  ActionResult r = CallAction("updatepath", {{"folderid", "41"}, {"newpath", Path("elsewhere")}});
  ASSERT_EQ(r.status, 200) << r.json;
  // For "updatepath", the 108 refusal is the "value" itself. The folder keeps its old path.
  EXPECT_EQ(r.reply.get_int("value"), 108);
  EXPECT_EQ(Folder(kPlain)->GetPath(), qstring(Path("plain").c_str()));
}

// Names for "createtempfolder" must be one plain name. ".", "..", an empty name, a name with "/"
// and one beginning "../" all answer 500 with no "value", and none is created.
TEST_F(Folders, TemporaryFoldersStayInTheTemporaryFolder) {
  std::string temp = GetTempDirectory();
  // A trailing slash is added so that the expected path is the directory and the name joined by
  // "/".
  if (temp.back() != '/') temp += "/";
  // The process id keeps the directories of runs on the same machine apart.
  const std::string name = "qv-action-" + std::to_string(getpid());
  struct Case {
    std::string name;
    bool made;
  } cases[] = {
      {name, true}, {"../" + name + "-up", false}, {name + "/inner", false}, {"..", false}, {".", false}, {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ActionResult r = CallAction("createtempfolder", {{"name", c.name}});
    if (c.made) {
      EXPECT_EQ(r.status, 200) << r.json;
      EXPECT_EQ(r.reply.get_string("value"), qstring((temp + c.name).c_str()));
      EXPECT_TRUE(IsDir(temp + c.name));
    } else {
      EXPECT_EQ(r.status, 500) << r.json;
      EXPECT_EQ(r.reply.find("value"), nullptr);
    }
  }
  EXPECT_FALSE(IsDir(temp + "../" + name + "-up"));
  // Removes the one directory that the accepted case made.
  rmdir((temp + name).c_str());
}

// "deletepath" deletes a directory only when it is the path of a folder that "removefolder" took
// off. A path that was never a folder, a running folder's path, or a path already deleted once
// answers false and stays on disk.
TEST_F(Folders, DeletePathDeletesOnlyRemovedFolders) {
  const std::string kept = Path("kept");
  write_file(kept + "/file", "x");
  // Never a folder: untouched.
  ActionResult r = CallAction("deletepath", {{"path", kept}});
  EXPECT_EQ(r.status, 200);
  // Defaults to true so that a missing "value" fails the check.
  EXPECT_FALSE(r.reply.get_json_bool("value", true));
  EXPECT_TRUE(IsDir(kept));

  // A running folder's path is not on the list either.
  const std::string plain = Folder(kPlain)->GetPath().c_str();
  r = CallAction("deletepath", {{"path", plain}});
  EXPECT_FALSE(r.reply.get_json_bool("value", true));
  EXPECT_TRUE(IsDir(plain));

  r = CallAction("removefolder", {{"folderid", "41"}});
  ASSERT_EQ(r.status, 200) << r.json;
  EXPECT_EQ(Folder(kPlain), nullptr);
  // Removing the folder leaves its directory on disk; only "deletepath" deletes it.
  EXPECT_TRUE(IsDir(plain));
  r = CallAction("deletepath", {{"path", plain}});
  EXPECT_TRUE(r.reply.get_json_bool("value")) << r.json;
  EXPECT_FALSE(IsDir(plain));
  // Once deleted it is off the list.
  mkdir(plain.c_str(), 0700);
  r = CallAction("deletepath", {{"path", plain}});
  EXPECT_FALSE(r.reply.get_json_bool("value", true));
  EXPECT_TRUE(IsDir(plain));
}

// With no parameters or with type 0, "secret" makes a new type 1 key that cannot encrypt, and type
// 1 makes one that can. A given key is described instead: a read-only key is type 2 without a
// read-only key, and the generated V3 key can encrypt.
TEST_F(Folders, SecretsGivesKeyFields) {
  qstring encrypted_rw = SyncSecret::GenerateV3();
  struct Case {
    ActionParams params;
    int type;
    bool readonlysecret;
    bool canencrypt;
  } cases[] = {
      {{}, 1, true, false},
      {{{"type", "0"}}, 1, true, false},
      {{{"type", "1"}}, 1, true, true},
      {{{"secret", plain_key.c_str()}}, 1, true, false},
      {{{"secret", readonly_key.c_str()}}, 2, false, false},
      {{{"secret", encrypted_rw.c_str()}}, 1, true, true},
  };
  for (const Case& c : cases) {
    ActionResult r = CallAction("secret", c.params);
    ASSERT_EQ(r.status, 200) << r.json;
    BencEntity* v = r.reply.get_dict("value");
    ASSERT_NE(v, nullptr);
    // Every case answers with a secret that is not empty.
    EXPECT_NE(v->get_string("secret"), qstring());
    EXPECT_EQ(v->get_int("secrettype"), c.type) << r.json;
    EXPECT_EQ(v->find("readonlysecret") != nullptr, c.readonlysecret) << r.json;
    EXPECT_EQ(v->get_json_bool("canencrypt"), c.canencrypt) << r.json;
    // "encryptedsecret" is present exactly when "canencrypt" is true.
    EXPECT_EQ(v->find("encryptedsecret") != nullptr, c.canencrypt) << r.json;
  }
}

TEST_F(Folders, PreferencesAreReadAndSet) {
  // Sets several preferences at once on folder 41, then reads them back.
  ActionResult r = CallAction("setfolderpref", {{"folderid", "41"},
                                                {"relay", "false"},
                                                {"usetracker", "false"},
                                                {"usehosts", "true"},
                                                {"deletetotrash", "false"},
                                                {"paused", "true"},
                                                {"selectivesync", "true"}});
  ASSERT_EQ(r.status, 200) << r.json;
  EXPECT_EQ(r.reply.get_dict("value")->get_int("error", -1), 0) << r.json;
  r = CallAction("folderpref", {{"folderid", "41"}});
  ASSERT_EQ(r.status, 200);
  BencEntity* v = r.reply.get_dict("value");
  EXPECT_FALSE(v->get_json_bool("relay", true));
  EXPECT_FALSE(v->get_json_bool("usetracker", true));
  // "searchlan" was not sent and reads true.
  EXPECT_TRUE(v->get_json_bool("searchlan"));
  EXPECT_TRUE(v->get_json_bool("usehosts"));
  EXPECT_FALSE(v->get_json_bool("deletetotrash", true));
  EXPECT_TRUE(v->get_json_bool("paused"));
  EXPECT_TRUE(v->get_json_bool("selectivesync"));
  EXPECT_TRUE(v->get_json_bool("iswritable"));
  EXPECT_EQ(v->get_int("secrettype"), 1);
  EXPECT_NE(v->find("readonlysecret"), nullptr);
  // A read-only key shows no read-only key text of its own.
  r = CallAction("folderpref", {{"folderid", "42"}});
  EXPECT_FALSE(r.reply.get_dict("value")->get_json_bool("iswritable", true));
  EXPECT_EQ(r.reply.get_dict("value")->find("readonlysecret"), nullptr);

  // Turning selective sync off on folder 43 changes the folder itself, not only the reply.
  r = CallAction("setselectivesync", {{"folderid", "43"}, {"selectivesync", "false"}});
  EXPECT_EQ(r.reply.get_dict("value")->get_int("error", -1), 0) << r.json;
  EXPECT_FALSE(Folder(kSelective)->IsSelectiveSync());
}

TEST_F(Folders, KnownHostsAreAddedListedAndRemoved) {
  // Two hosts are added, the second on 65535, the highest port that is accepted.
  EXPECT_EQ(CallAction("addknownhost", {{"folderid", "41"}, {"addr", "10.0.0.1"}, {"port", "4000"}}).status, 200);
  EXPECT_EQ(CallAction("addknownhost", {{"folderid", "41"}, {"addr", "host"}, {"port", "65535"}}).status, 200);
  ActionResult r = CallAction("knownhosts", {{"folderid", "41"}});
  ASSERT_EQ(r.status, 200);
  BencEntity* list = r.reply.get_list("value");
  ASSERT_EQ(list->list_size(), 2) << r.json;
  // Hosts are listed in the order they were added, with "peer" as addr:port and "index" counting
  // from 0. Removing index 0 leaves one.
  EXPECT_EQ(list->list_at(0)->get_string("peer"), qstring("10.0.0.1:4000"));
  EXPECT_EQ(list->list_at(1)->get_int("index"), 1);
  EXPECT_EQ(CallAction("removeknownhosts", {{"folderid", "41"}, {"index", "0"}}).status, 200);
  EXPECT_EQ(Folder(kPlain)->GetKnownHosts().Count(), 1);
}

TEST_F(Folders, SuggestedPathsSkipExistingDirectories) {
  std::string storage = Path("storage");
  g_settings.folders_storage_path = storage.c_str();
  // Path is called here only to make the two directories the suggestion must skip.
  Path("storage/Docs");
  Path("storage/Docs (1)");
  ActionResult r = CallAction("getsuggestedpath", {{"foldername", "Docs"}});
  ASSERT_EQ(r.status, 200) << r.json;
  // With "Docs" and "Docs (1)" already present, the first free suggestion is "Docs (2)" under the
  // storage path.
  EXPECT_EQ(r.reply.get_string("path"), qstring((storage + "/Docs (2)").c_str()));
  EXPECT_NE(r.reply.find("available_space"), nullptr);
  // A name that is no single folder name suggests nothing.
  r = CallAction("getsuggestedpath", {{"foldername", "../up"}});
  // "../up" answers error 108 and gives no path.
  EXPECT_EQ(r.reply.get_int("error"), 108) << r.json;
  EXPECT_EQ(r.reply.find("path"), nullptr);
}

}  // namespace
