// A daemon whose configuration gives no web log-in, followed the way its
// owner follows it: what it prints names the page, the user and the file
// of the password it drew; with them the page opens, without them it
// stays shut, and the password never reaches the log. A configuration that
// says how to get in has nothing drawn. The file goes once its password is
// no longer the one in use, and what stands in its way is said on the
// console.
#include <sys/stat.h>

#include <regex>
#include <string>

#include "tests/daemon/web_port.h"

namespace {

class FirstPasswordTest : public WebPortTest {
 protected:
  // The user and the password file the console named; false when it named
  // none.
  bool Printed(std::string* user, std::string* file) {
    const std::string err = daemon_->Stderr();
    std::smatch m;
    static const std::regex kLogin("Log in as \"([^\"]+)\" with the password in \"([^\"]+)\"\n");
    if (!std::regex_search(err, m, kLogin)) return false;
    *user = m[1];
    *file = m[2];
    return true;
  }
  // Waits for the console to name the drawn password's file; its path and
  // the password in it, "" when it names none.
  std::string DrawnPassword(std::string* file) {
    std::string user;
    if (!eventually([&] { return Printed(&user, file); })) {
      ADD_FAILURE() << "no password file named\n" << daemon_->Stderr();
      return "";
    }
    std::string password = read_file(*file);
    if (!password.empty() && password.back() == '\n') password.pop_back();
    return password;
  }
  // Ends the daemon; what it printed on its console, then whole.
  std::string End() {
    TearDown();
    const std::string err = daemon_->Stderr();
    daemon_.reset();
    unlink((storage + "/http.port").c_str());
    return err;
  }
  // A page of a browser with this cookie jar and log-in ("-u user:password").
  std::string Page(const std::string& path, const std::string& jar, const std::string& login) const {
    return run("curl -s " + login + " -c " + jar + " -b " + jar + " '" + Url(path) + "'");
  }
};

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

}  // namespace

TEST_F(FirstPasswordTest, TheOwnerGetsInWithWhatTheDaemonPrinted) {
  ASSERT_TRUE(Start(kWebuiLoopback));
  // The console names the page, then the log-in (it waits for the port).
  ASSERT_TRUE(eventually([&] { return contains(daemon_->Stderr(), "with the password in "); }));
  const std::string err = daemon_->Stderr();
  EXPECT_TRUE(contains(err, "The web interface is at " + Url("/gui/") + "\nLog in as ")) << err;
  std::string user, file;
  ASSERT_TRUE(Printed(&user, &file)) << err;
  EXPECT_EQ(user, "admin");
  EXPECT_EQ(file, storage + "/webui-password");

  // The file is the user's alone and holds one line.
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string password = read_file(file);
  ASSERT_FALSE(password.empty());
  ASSERT_EQ(password.back(), '\n');
  password.pop_back();
  EXPECT_GE(password.size(), 24u);
  EXPECT_EQ(password.find_first_of(" \n:\"'"), std::string::npos) << password;

  const std::string login = "-u '" + user + ":" + password + "'";
  EXPECT_EQ(Code("/gui/"), "401");
  EXPECT_EQ(Code("/gui/", "-u '" + user + ":wrong'"), "401");
  EXPECT_EQ(Code("/gui/", login), "200");
  EXPECT_EQ(Code("/api/v2/token", login), "200");
  // The log says where the password is, never what it is.
  EXPECT_TRUE(WaitForLog("Log in as \"admin\" with the password in \"" + file + "\"")) << Log();
  EXPECT_FALSE(contains(Log(), password));

  // A later start keeps that password and names it again.
  TearDown();
  daemon_.reset();
  unlink((storage + "/http.port").c_str());
  ASSERT_TRUE(Start(kWebuiLoopback));
  ASSERT_TRUE(eventually([&] { return contains(daemon_->Stderr(), "with the password in "); })) << daemon_->Stderr();
  EXPECT_EQ(read_file(file), password + "\n");
  EXPECT_EQ(Code("/gui/", login), "200");

  // A log-in the configuration gives, or its allowing empty passwords, leaves
  // nothing drawn and nothing named.
  TearDown();
  daemon_.reset();
  const std::string cases[] = {kCredentials, "{\"listen\": \"127.0.0.1:0\", \"allow_empty_password\": true}"};
  for (const std::string& webui : cases) {
    SCOPED_TRACE(webui);
    storage = dir / ("storage-" + std::to_string(&webui - cases));
    ASSERT_EQ(mkdir(storage.c_str(), 0700), 0);
    ASSERT_TRUE(Start(webui));
    TearDown();
    EXPECT_FALSE(contains(daemon_->Stderr(), "Log in as")) << daemon_->Stderr();
    EXPECT_NE(access((storage + "/webui-password").c_str(), F_OK), 0);
    daemon_.reset();
  }
}

// The page changes the password: the file that held the drawn one goes with
// it, and no later start names it.
TEST_F(FirstPasswordTest, TheFileGoesOnceThePageChangesThePassword) {
  ASSERT_TRUE(Start(kWebuiLoopback));
  std::string file;
  const std::string password = DrawnPassword(&file);
  ASSERT_FALSE(password.empty());
  const std::string login = "-u 'admin:" + password + "'", jar = dir / "jar";
  // A browser signs in (the second page confirms its session) and takes
  // its token.
  Page("/gui/", jar, login);
  Page("/gui/", jar, login);
  static const std::string kTokenPrefix = "<html><div id='token' style='display:none;'>";
  const std::string token_page = Page("/gui/token.html", jar, login);
  ASSERT_EQ(token_page.rfind(kTokenPrefix, 0), 0u) << token_page;
  const std::string token = token_page.substr(kTokenPrefix.size(), 64);

  const size_t from = Log().size();
  const std::string changed =
      Page("/gui/?action=setcredentials&username=admin&oldpwd=" + password + "&newpwd=n3w&token=" + token, jar, login);
  EXPECT_TRUE(contains(changed, "\"error\": 0")) << changed;
  EXPECT_TRUE(eventually([&] { return !exists(file); }));
  EXPECT_TRUE(WaitForLog(file + " held a password no longer in use; removed", from)) << Log();
  EXPECT_EQ(Code("/gui/", "-u admin:n3w"), "200");

  End();
  ASSERT_TRUE(Start(kWebuiLoopback));
  EXPECT_EQ(Code("/gui/", "-u admin:n3w"), "200");
  const std::string err = End();
  EXPECT_FALSE(contains(err, "Log in as")) << err;
  EXPECT_FALSE(exists(file));
}

// A file whose password is no longer the one in use, left by a version that
// did not remove it or changed by hand, goes at the next start, which names
// no file; so does one whose password the configuration now replaces.
TEST_F(FirstPasswordTest, AStaleFileGoesAtStart) {
  struct Case {
    const char* what;
    std::string webui;       // of the second start
    const char* file_holds;  // written over the drawn password, or null
  };
  const Case cases[] = {
      {"the file holds another password", kWebuiLoopback, "an-older-password\n"},
      {"the configuration gives a password", kCredentials, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    storage = dir / ("storage-" + std::to_string(&c - cases));
    ASSERT_EQ(mkdir(storage.c_str(), 0700), 0);
    ASSERT_TRUE(Start(kWebuiLoopback));
    std::string file;
    const std::string password = DrawnPassword(&file);
    ASSERT_FALSE(password.empty());
    End();
    if (c.file_holds) write_file(file, c.file_holds);

    const size_t from = Log().size();
    ASSERT_TRUE(Start(c.webui));
    EXPECT_TRUE(WaitForLog(file + " held a password no longer in use; removed", from)) << Log();
    EXPECT_FALSE(exists(file));
    // The stored password is kept as it was.
    if (!c.file_holds) EXPECT_EQ(Code("/gui/", kAdmin), "200");
    if (c.file_holds) EXPECT_EQ(Code("/gui/", "-u 'admin:" + password + "'"), "200");
    const std::string err = End();
    EXPECT_FALSE(contains(err, "Log in as")) << err;
  }
}

// A folder at the file's name: no password can be drawn, and the console
// says where, why and what to do. The rest of the daemon runs on; its web
// interface lets no one in.
TEST_F(FirstPasswordTest, AFolderAtTheFileNameIsNamedOnTheConsole) {
  const std::string file = storage + "/webui-password";
  ASSERT_EQ(mkdir(file.c_str(), 0700), 0);
  ASSERT_TRUE(Start(kWebuiLoopback));
  EXPECT_EQ(Code("/gui/"), "401");
  const std::string err = End();
  const std::string said =
      "The web interface has no password, so no one can log in: the password drawn for it "
      "could not be written to \"" +
      file +
      "\" (it is a folder). Remove what is at that name "
      "and start again, or give a password in the configuration's \"webui\" section\n";
  EXPECT_TRUE(contains(err, said)) << err;
  EXPECT_FALSE(contains(err, "Log in as")) << err;
  EXPECT_TRUE(contains(Log(), "could not be written to \"" + file + "\" (it is a folder)")) << Log();
  struct stat st;
  EXPECT_TRUE(stat(file.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
}
