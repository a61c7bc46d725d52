// The web interface's actions on a running daemon, asked by curl as a
// browser page asks them: "/gui/?action=" with the session's cookie and
// token gives the credentials (never the password), browses a directory,
// downloads the log, and holds an "events" request until the core pauses.
#include <string>

#include "tests/daemon/api_client.h"
#include "tests/daemon/web_port.h"

namespace {

class WebActionsDaemonTest : public WebPortTest {
 protected:
  // An action of the page whose session lives in `jar`.
  std::string Action(const std::string& query, const std::string& jar, const std::string& token,
                     const std::string& options = "") const {
    return run("curl -s --max-time 60 " + options + " " + kAdmin + " -c " + jar + " -b " + jar + " '" +
               Url("/gui/?" + query + "&token=" + token) + "'");
  }
};

}  // namespace

TEST_F(WebActionsDaemonTest, APageActsThroughItsSession) {
  ASSERT_TRUE(Start(kCredentials));
  const std::string jar = dir / "jar";
  const std::string token = SessionToken(jar);
  ASSERT_EQ(token.size(), 64u);

  const std::string credentials = Action("action=credentials", jar, token);
  EXPECT_EQ(credentials, "{ \"status\": 200, \"value\": { \"haspassword\": true, \"username\": \"admin\" } }");
  EXPECT_FALSE(contains(credentials, "s3cret"));
  // Without the token the page acts on nothing.
  EXPECT_EQ(run("curl -s " + kAdmin + " -b " + jar + " '" + Url("/gui/?action=credentials") + "'"),
            "\r\ninvalid request");

  mkdir((dir / "picked").c_str(), 0700);
  const std::string listing = Action("action=getdir&dir=" + dir.path(), jar, token);
  EXPECT_TRUE(contains(listing, "\"folders\": [ ")) << listing;
  EXPECT_TRUE(contains(listing, "/picked\"")) << listing;

  const std::string log = Action("action=downloadlog", jar, token, "-i");
  EXPECT_TRUE(contains(log, "Content-Disposition: attachment; filename=\"CorvenloftSync")) << log.substr(0, 400);
  EXPECT_TRUE(contains(log, "Core is up")) << log.substr(0, 400);

  // A parked "events" request answers once the core pauses. Until the
  // session listens a pause is not heard, so the pause is repeated until
  // the answer comes.
  const std::string events = dir / "events.json";
  run("(curl -s --max-time 60 " + kAdmin + " -b " + jar + " '" + Url("/gui/?action=events&token=" + token) + "' > " +
      events + " 2>&1 &)");
  ApiClient api(storage, dir / "api-jar");
  ASSERT_TRUE(api.Connect());
  bool answered = eventually(
      [&] {
        api.Ask("PATCH", "/api/v2/client?paused=true");
        if (!read_file(events).empty()) return true;
        api.Ask("PATCH", "/api/v2/client?paused=false");
        return false;
      },
      60, 200);
  ASSERT_TRUE(answered);
  eventually([&] { return contains(read_file(events), "}"); }, 10);
  const std::string heard = read_file(events);
  EXPECT_TRUE(contains(heard, "\"id\": 3")) << heard;
  EXPECT_TRUE(contains(heard, "{ \\\"value\\\": true}")) << heard;
}
