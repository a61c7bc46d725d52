// The web interface's actions on a running daemon, asked by curl as a
// browser page asks them: "/gui/?action=" with the session's cookie and
// token gives the credentials (never the password), browses a directory,
// downloads the log, and holds an "events" request until the core pauses or
// a new notification is made.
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

  // A parked "events" request answers once the core pauses or resumes.
  // Until the session listens neither is heard, so both are repeated until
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
  // The session may begin to listen between a pause and its resume: it
  // hears whichever came first after that.
  EXPECT_TRUE(contains(heard, "{ \\\"value\\\": true}") || contains(heard, "{ \\\"value\\\": false}")) << heard;
}

// A core event the page did not hear before reaches its event feed: a new
// notification (made through the debug method) is event 38 with the
// notification's own answer form.
TEST_F(WebActionsDaemonTest, ANewNotificationReachesThePage) {
  ASSERT_TRUE(Start(kCredentials, {"--debug"}));
  const std::string jar = dir / "jar";
  const std::string token = SessionToken(jar);
  ASSERT_EQ(token.size(), 64u);
  ApiClient api(storage, dir / "api-jar");
  ASSERT_TRUE(api.Connect());
  // The user's notifications live in the master folder of an identity.
  ASSERT_EQ(api.Ask("POST", "/api/v2/owner?username=me").code, 201);
  // Each pass parks an events request and makes new notifications until it
  // is answered (a session hears nothing before it listens); other events
  // may answer first, so passes go on until the notification's comes.
  const std::string events = dir / "events.json";
  const long now = static_cast<long>(time(nullptr));
  int made = 0;
  std::string heard;
  ASSERT_TRUE(eventually(
      [&] {
        write_file(events, "");
        run("(curl -s --max-time 60 " + kAdmin + " -b " + jar + " '" + Url("/gui/?action=events&token=" + token) +
            "' > " + events + " 2>&1 &)");
        eventually(
            [&] {
              const std::string json = "[{\"id\": " + std::to_string(++made) +
                                       ", \"start\": " + std::to_string(now - 60) +
                                       ", \"exp\": " + std::to_string(now + 3600) +
                                       ", \"notification\": [{\"text\": \"news\", \"language\": \"en\"}]}]";
              api.Ask("POST", "/api/?method=debug_create_marketing_notifications&json=" +
                                  std::string(url_encode(json.c_str()).c_str()));
              return contains(read_file(events), "}");
            },
            60, 200);
        heard = read_file(events);
        return contains(heard, "\"id\": 38");
      },
      120, 0))
      << heard;
  EXPECT_TRUE(contains(heard, "marketing")) << heard;
}
