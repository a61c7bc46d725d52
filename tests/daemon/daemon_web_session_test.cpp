// Browser sessions on the daemon's web port, asked by curl with a cookie jar
// and by a Python client playing many browsers at once: the session cookie
// (HttpOnly, SameSite=Strict), "token.html", actions on "/gui/?" that pass
// only with the session's own token, and a password change that ends every
// other session.
#include <string>

#include "tests/daemon/web_port.h"

namespace {

const char kUnknown[] = "{ \"error\": \"unknown function\", \"status\": 400 }";

class WebSessionTest : public WebPortTest {};

}  // namespace

TEST_F(WebSessionTest, TheCookieTheTokenPageAndActions) {
  ASSERT_TRUE(Start(kCredentials));
  const std::string jar = dir / "jar", other = dir / "other";
  std::string first = run("curl -s -i " + kAdmin + " -c " + jar + " '" + Url("/gui/") + "'");
  EXPECT_TRUE(contains(first, "Set-Cookie: GUID=")) << first;
  EXPECT_TRUE(contains(first, "; path=/; HttpOnly; SameSite=Strict\r\n")) << first;

  std::string token = SessionToken(jar);
  ASSERT_EQ(token.size(), 64u);
  std::string foreign = SessionToken(other);
  ASSERT_EQ(foreign.size(), 64u);
  EXPECT_EQ(Body("/gui/?action=x&token=" + token, jar), kUnknown);
  EXPECT_EQ(Code("/gui/?action=x&token=" + token, kAdmin + " -b " + jar), "400");
  EXPECT_EQ(Body("/gui/?action=x", jar), "\r\ninvalid request");
  EXPECT_EQ(Body("/gui/?action=x&token=" + foreign, jar), "\r\ninvalid request");
  EXPECT_EQ(Body("/gui/?action=x&token=" + token, other), "\r\ninvalid request");
}

TEST_F(WebSessionTest, ManyBrowsersComeAndGoAtOnce) {
  ASSERT_TRUE(Start(kCredentials));
  // Forty browsers in parallel, five rounds each: a fresh session, its token,
  // an action with it and one with a token of no session. More browsers than
  // the store keeps push each other's sessions out; an action then fails
  // only as an invalid request, never otherwise.
  const std::string script =
      "import base64, http.client, re, threading\n"
      "port = " +
      port_ +
      "\n"
      "auth = 'Basic ' + base64.b64encode(b'admin:s3cret').decode()\n"
      "results = []\n"
      "lock = threading.Lock()\n"
      "def ask(c, path, cookie=None):\n"
      "  h = {'Authorization': auth}\n"
      "  if cookie: h['Cookie'] = cookie\n"
      "  c.request('GET', path, headers=h)\n"
      "  r = c.getresponse()\n"
      "  return r.status, r.getheader('Set-Cookie'), r.read().decode()\n"
      "def browser():\n"
      "  for _ in range(5):\n"
      "    c = http.client.HTTPConnection('127.0.0.1', port, timeout=20)\n"
      "    s, setc, page = ask(c, '/gui/token.html')\n"
      "    cookie = setc.split(';')[0]\n"
      "    token = re.search(r\"none;'>([A-Za-z0-9_-]{64})<\", page).group(1)\n"
      "    a = ask(c, '/gui/?action=x&token=' + token, cookie)\n"
      "    b = ask(c, '/gui/?action=x&token=' + 'A' * 64, cookie)\n"
      "    with lock: results.append((s, a[0], a[2], b[0], b[2]))\n"
      "    c.close()\n"
      "ts = [threading.Thread(target=browser) for _ in range(40)]\n"
      "[t.start() for t in ts]\n"
      "[t.join() for t in ts]\n"
      "ok = sum(1 for r in results if r[0] == 200 and r[1] == 400 and r[2] == '" +
      std::string(kUnknown) +
      "')\n"
      "refused = sum(1 for r in results if r[0] == 200 and r[1] == 400 and r[2] == '\\r\\ninvalid request')\n"
      "forged = sum(1 for r in results if r[3] == 400 and r[4] == '\\r\\ninvalid request')\n"
      "print(len(results), ok + refused, forged, ok > 0)\n";
  write_file(dir / "browsers.py", script);
  EXPECT_EQ(run("python3 " + (dir / "browsers.py")), "200 200 200 True\n");
}

TEST_F(WebSessionTest, APasswordChangeEndsEverySessionButTheOneThatMadeIt) {
  ASSERT_TRUE(Start(kCredentials));
  // A browser signs in: its first page starts the session, the next one
  // confirms it. The session's name is the jar's "GUID" cookie.
  auto sign_in = [this](const std::string& jar, const std::string& more = "") {
    run("curl -s " + kAdmin + " -c " + jar + " -b " + jar + " " + more + " '" + Url("/gui/") + "'");
    run("curl -s " + kAdmin + " -c " + jar + " -b " + jar + " " + more + " '" + Url("/gui/") + "'");
    std::string cookies = read_file(jar);
    size_t at = cookies.find("\tGUID\t");
    return at == std::string::npos ? std::string() : cookies.substr(at + 6, 20);
  };
  const std::string mine = dir / "mine", other = dir / "other", kept = dir / "kept";
  const std::string mine_id = sign_in(mine), other_id = sign_in(other);
  const std::string kept_id = sign_in(kept, "-b stay_signed_in=true");
  ASSERT_EQ(mine_id.size(), 20u);
  ASSERT_EQ(other_id.size(), 20u);
  ASSERT_EQ(kept_id.size(), 20u);
  // A session's name alone reaches the interface from its own address.
  auto by_name = [this](const std::string& id) { return Code("/gui/?action=version&sessionid=" + id); };
  for (const std::string& id : {mine_id, other_id, kept_id}) EXPECT_EQ(by_name(id), "200");

  std::string token = SessionToken(mine);
  ASSERT_EQ(token.size(), 64u);
  std::string changed =
      Body("/gui/?action=setcredentials&username=admin&oldpwd=s3cret&newpwd=n3w&token=" + token, mine);
  EXPECT_TRUE(contains(changed, "\"error\": 0")) << changed;
  EXPECT_EQ(Code("/api/v2/token", "-u admin:n3w"), "200");

  EXPECT_EQ(by_name(mine_id), "200");
  EXPECT_EQ(by_name(other_id), "401");
  // Nor does a session kept to stay signed in come back.
  EXPECT_EQ(by_name(kept_id), "401");
  EXPECT_TRUE(WaitForLog("Web interface: the password changed;")) << Log();
}
