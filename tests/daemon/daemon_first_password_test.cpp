// A daemon whose configuration gives no web log-in, followed the way its
// owner follows it: what it prints names the page, the user and the file
// of the password it drew; with them the page opens, without them it
// stays shut, and the password never reaches the log. A configuration that
// says how to get in has nothing drawn.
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
};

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
  EXPECT_TRUE(contains(Log(), "Log in as \"admin\" with the password in \"" + file + "\"")) << Log();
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
