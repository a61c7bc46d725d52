// The developer API's events, client services and log on the real daemon,
// asked by curl and by Python clients: a long poll answered by a change
// another client causes, a poll holding the newest id, a client that leaves
// while parked, the sync history, the suggested folder path, the log as a
// download and as lines per client, the update check (one request to a
// configured update server, none without one), and the quit.

#include <algorithm>
#include <cstring>
#include <string>

#include "tests/daemon/web_port.h"

namespace {

class ApiEventsTest : public WebPortTest {
 protected:
  void SetUp() override {
    WebPortTest::SetUp();
    folder = dir / "folder";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  }
  // Starts with one folder, "HOME" in the test's directory.
  bool StartWithFolder() {
    return Start(kCredentials, {}, {"HOME=" + dir.path()},
                 ", \"shared_folders\": [" + loopback_folder(fresh_secret(), folder) + "]");
  }
  // Status, a blank line, then the body, with a cookie jar (a POST without
  // a body of its own sends an empty one).
  std::string Ask(const std::string& method, const std::string& path, const std::string& jar,
                  std::string more = "") const {
    if (method == "POST" && more.empty()) more = "-d ''";
    return run("curl -s -X " + method + " " + kAdmin + " -c " + jar + " -b " + jar + " " + more +
               " -w '\\n%{http_code}' '" + Url(path) + "'");
  }
  std::string Token(const std::string& jar) const {
    std::string got = Ask("GET", "/api/v2/token", jar);
    size_t at = got.find("\"token\": \"");
    return at == std::string::npos ? "" : got.substr(at + 10, 64);
  }
  // Runs a Python script with the port, the folder and the credentials
  // defined; what it prints.
  std::string Python(const std::string& body) const {
    const std::string script = dir / "client.py";
    write_file(script,
               "import base64, http.client, json, os, socket, sys, threading, time\n"
               "port = " +
                   port_ +
                   "\n"
                   "folder = '" +
                   folder +
                   "'\n"
                   "auth = {'Authorization': 'Basic ' + base64.b64encode(b'admin:s3cret').decode()}\n"
                   "def ask(path, method='GET', headers={}, body=None, timeout=30):\n"
                   "    c = http.client.HTTPConnection('127.0.0.1', port, timeout=timeout)\n"
                   "    c.request(method, path, body=body, headers={**auth, **headers})\n"
                   "    r = c.getresponse()\n"
                   "    return r.status, r.read().decode()\n"
                   "def events(path, out):\n"
                   "    status, body = ask(path, timeout=90)\n"
                   "    out.append((status, json.loads(body)))\n"
                   "def touch(name):\n"
                   "    with open(os.path.join(folder, name), 'w') as f: f.write(name)\n" +
                   body);
    return run("python3 " + script + " 2>&1");
  }

  std::string folder;
};

}  // namespace

TEST_F(ApiEventsTest, LongPollAnsweredByAnotherClientsChange) {
  ASSERT_TRUE(StartWithFolder());
  // One client waits; files appear in the folder (again while it has not
  // been answered: it may have parked after the first one). It gets the
  // local-file event with the folder's record, newest first.
  // Then another client pauses the folder with its session's token: a poll
  // parked with the last id gets the folder-paused event. A poll holding the
  // newest id waits, and gets the next change (the resume) when it comes.
  std::string out = Python(
      "got = []\n"
      "t = threading.Thread(target=events, args=('/api/v2/events', got)); t.start()\n"
      "for i in range(10):\n"
      "    time.sleep(0.5); touch('first%d.txt' % i); t.join(3)\n"
      "    if not t.is_alive(): break\n"
      "status, answer = got[0]\n"
      "print('status', status, answer['status'])\n"
      "added = [e for e in answer['data']['events'] if e['typename'] == 'EVENT_LOCAL_FILE_ADDED']\n"
      "print('added', added[0]['path'].startswith('first'), added[0]['folder']['path'] == folder)\n"
      "last = answer['data']['id']\n"
      "print('newest first', answer['data']['events'][0]['id'] == last)\n"
      "c = http.client.HTTPConnection('127.0.0.1', port, timeout=30)\n"
      "c.request('GET', '/api/v2/token', headers=auth); r = c.getresponse()\n"
      "cookie = r.getheader('Set-Cookie').split(';')[0]; token = json.loads(r.read())['data']['token']\n"
      "c.request('GET', '/api/v2/folders', headers={**auth, 'Cookie': cookie}); r = c.getresponse()\n"
      "fid = json.loads(r.read())['data']['folders'][0]['id']\n"
      "def patch(paused):\n"
      "    c.request('PATCH', '/api/v2/folders/%s?token=%s' % (fid, token), body=json.dumps({'paused': paused}),\n"
      "              headers={**auth, 'Cookie': cookie, 'Content-Type': 'application/json'})\n"
      "    r = c.getresponse(); r.read(); return r.status\n"
      "paused = []\n"
      "t = threading.Thread(target=events, args=('/api/v2/events?id=%d' % last, paused)); t.start()\n"
      "print('pause', patch(True)); t.join(30)\n"
      "e = [x for x in paused[0][1]['data']['events'] if x['typename'] == 'EVENT_FOLDER_PAUSED']\n"
      "print('paused event', len(e), e[0]['folder']['id'] == fid)\n"
      "last = paused[0][1]['data']['id']\n"
      "later = []\n"
      "t = threading.Thread(target=events, args=('/api/v2/events?id=%d' % last, later)); t.start()\n"
      "t.join(2)\n"
      "print('waits', t.is_alive())\n"
      "print('resume', patch(False)); t.join(30)\n"
      "e = later[0][1]['data']['events']\n"
      "print('next', e[-1]['id'] == (last + 1) % 2147483647, all(x['id'] != last for x in e),\n"
      "      'EVENT_FOLDER_RESUMED' in [x['typename'] for x in e])\n");
  EXPECT_TRUE(contains(out, "status 200 0\n")) << out;
  EXPECT_TRUE(contains(out, "added True True\n")) << out;
  EXPECT_TRUE(contains(out, "newest first True\n")) << out;
  EXPECT_TRUE(contains(out, "paused event 1 True\n")) << out;
  EXPECT_TRUE(contains(out, "waits True\n")) << out;
  EXPECT_TRUE(contains(out, "next True True True\n")) << out;
}

TEST_F(ApiEventsTest, AClientThatLeavesWhileParkedIsWrittenNothing) {
  ASSERT_TRUE(StartWithFolder());
  std::string out = Python(
      "s = socket.create_connection(('127.0.0.1', port))\n"
      "s.sendall(('GET /api/v2/events HTTP/1.1\\r\\nHost: x\\r\\nAuthorization: ' + auth['Authorization'] + "
      "'\\r\\n\\r\\n').encode())\n"
      "time.sleep(0.5); s.close()\n"
      "touch('after.txt'); time.sleep(2)\n"
      "print('still answers', ask('/api/v2/token')[0])\n");
  EXPECT_TRUE(contains(out, "still answers 200\n")) << out;
  // The sanitizer build reports nothing and the daemon ends cleanly.
  daemon_->Signal(SIGTERM);
  EXPECT_EQ(daemon_->Wait(20), 0);
  EXPECT_FALSE(contains(daemon_->Stderr(), "Sanitizer")) << daemon_->Stderr();
  daemon_.reset();
}

TEST_F(ApiEventsTest, HistorySuggestedPathAndTheLog) {
  ASSERT_TRUE(StartWithFolder());
  const std::string jar = dir / "jar", other = dir / "other";
  // The history lists the files added here, newest first; "length" 1 gives
  // the newest only, a "start" after every event nothing.
  write_file(folder + "/a.txt", "a");
  ASSERT_TRUE(eventually([&] { return contains(Ask("GET", "/api/v2/client/history", jar), "Added file a.txt"); }));
  write_file(folder + "/b.txt", "b");
  ASSERT_TRUE(
      eventually([&] { return contains(Ask("GET", "/api/v2/client/history?length=1", jar), "Added file b.txt"); }));
  std::string one = Ask("GET", "/api/v2/client/history?length=1", jar);
  EXPECT_FALSE(contains(one, "a.txt")) << one;
  EXPECT_TRUE(contains(one, "\"status\": 0 }\n200")) << one;
  std::string none = Ask("GET", "/api/v2/client/history?start=99999999999", jar);
  EXPECT_TRUE(contains(none, "\"history\": [") && !contains(none, "msg")) << none;
  EXPECT_TRUE(contains(Ask("GET", "/api/v2/client/history?startid=x", jar), "\n400"));

  // The base path and its first numbered form exist: the second is offered.
  const std::string base = dir.path() + "/Corvenloft Sync/Photos";
  ASSERT_EQ(run("mkdir -p '" + base + "' '" + base + " (1)' && echo ok"), "ok\n");
  const std::string token = Token(jar);
  ASSERT_EQ(token.size(), 64u);
  std::string path = Ask("POST", "/api/v2/client/suggestedfolderpath?token=" + token, jar,
                         "-H 'Content-Type: application/json' -d '{\"foldername\": \"Photos\"}'");
  EXPECT_TRUE(contains(path, "\"path\": \"" + base + " (2)\"")) << path;
  EXPECT_TRUE(contains(path, "\n201")) << path;
  // A name that would leave the folders storage path is refused.
  std::string up = Ask("POST", "/api/v2/client/suggestedfolderpath?token=" + token, jar,
                       "-H 'Content-Type: application/json' -d '{\"foldername\": \"../x\"}'");
  EXPECT_TRUE(contains(up, "\n400")) << up;

  // The log as a download: text, as an attachment named by the time and the
  // process, after which the connection closes.
  std::string download = Answer("/api/v2/debug/log", kAdmin);
  EXPECT_TRUE(contains(download, "Content-Type: text/plain; charset=UTF-8\r\n")) << download.substr(0, 400);
  EXPECT_TRUE(contains(download, "Connection: close\r\n")) << download.substr(0, 400);
  size_t at = download.find("Content-Disposition: attachment; filename=\"CorvenloftSync");
  ASSERT_NE(at, std::string::npos) << download.substr(0, 400);
  const size_t from = at + strlen("Content-Disposition: attachment; filename=\"");
  std::string name = download.substr(from, download.find('"', from) - from);
  std::string pid = std::to_string(daemon_->pid());
  EXPECT_EQ(name.size(), std::string("CorvenloftSync20261213223000_00001234.log").size()) << name;
  EXPECT_EQ(name.substr(name.size() - 4 - pid.size()), pid + ".log") << name;
  EXPECT_TRUE(contains(download, "Core is up")) << download.substr(0, 400);

  // The log as lines: two clients each get the lines new to them.
  const std::string other_token = Token(other);
  ASSERT_EQ(other_token.size(), 64u);
  EXPECT_TRUE(contains(Ask("GET", "/api/v2/debug/log.json", jar), "Core is up"));
  EXPECT_TRUE(contains(Ask("GET", "/api/v2/debug/log.json", other), "Core is up"));
  EXPECT_TRUE(contains(Ask("POST", "/api/v2/client/update?token=" + token, jar), "\n202"));
  const std::string line = "Update check: no update server is configured";
  EXPECT_TRUE(contains(Ask("GET", "/api/v2/debug/log.json", jar), line));
  EXPECT_FALSE(contains(Ask("GET", "/api/v2/debug/log.json", jar), line));
  EXPECT_TRUE(contains(Ask("GET", "/api/v2/debug/log.json", other), line));
}

TEST_F(ApiEventsTest, TheUpdateCheckAsksOnlyAConfiguredServer) {
  // A loopback server that records what it is asked.
  const std::string record = dir / "asked";
  const std::string server = dir / "server.py";
  write_file(server,
             "import http.server, sys\n"
             "class H(http.server.BaseHTTPRequestHandler):\n"
             "    def do_GET(self):\n"
             "        open(sys.argv[2], 'a').write(self.path + '\\n')\n"
             "        self.send_response(404); self.send_header('Content-Length', '0'); self.end_headers()\n"
             "    def log_message(self, *a): pass\n"
             "s = http.server.HTTPServer(('127.0.0.1', 0), H)\n"
             "open(sys.argv[1], 'w').write(str(s.server_address[1]))\n"
             "s.timeout = 0.2\n"
             "import time\n"
             "end = time.time() + 300\n"
             "while time.time() < end: s.handle_request()\n");
  const std::string port_file = dir / "server.port";
  FILE* p = popen(("python3 " + server + " " + port_file + " " + record + " & echo $!").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char pid_text[32] = {};
  ASSERT_NE(fgets(pid_text, sizeof pid_text, p), nullptr);
  pclose(p);
  // Python starts slowly on a loaded machine.
  ASSERT_TRUE(wait_for_file(port_file, 60));
  ASSERT_TRUE(eventually([&] { return !read_file(port_file).empty(); }));
  const std::string server_port = read_file(port_file);

  // Without an update server: 202, and nobody is asked (the check has
  // said why it asks no one).
  ASSERT_TRUE(StartWithFolder());
  const std::string jar = dir / "jar";
  std::string token = Token(jar);
  size_t from = Log().size();
  EXPECT_TRUE(contains(Ask("POST", "/api/v2/client/update?token=" + token, jar), "\"status\": 0 }\n202"));
  EXPECT_TRUE(WaitForLog("Update check: no update server is configured", from)) << Log().substr(from);
  EXPECT_EQ(read_file(record), "");
  daemon_->Signal(SIGTERM);
  EXPECT_EQ(daemon_->Wait(20), 0);
  daemon_.reset();

  // With one on loopback: one request there, recorded before the server
  // answers it (which ends the check).
  write_file(storage + "/debug.txt", "{\"update_server\": \"http://127.0.0.1:" + server_port + "\"}");
  ASSERT_TRUE(StartWithFolder());
  token = Token(jar);
  from = Log().size();
  EXPECT_TRUE(contains(Ask("POST", "/api/v2/client/update?token=" + token, jar), "\"status\": 0 }\n202"));
  EXPECT_TRUE(WaitForLog("Update check failed: http response(404)", from)) << Log().substr(from);
  // Counted once the daemon has ended, so that no retry can come later; the
  // server takes connections in turn, so every request the daemon made is
  // recorded before a marker asked for after its end.
  daemon_->Signal(SIGTERM);
  EXPECT_EQ(daemon_->Wait(20), 0);
  daemon_.reset();
  run("curl -s -o /dev/null --max-time 60 'http://127.0.0.1:" + server_port + "/after-the-daemon'");
  ASSERT_TRUE(eventually([&] { return contains(read_file(record), "/after-the-daemon\n"); })) << read_file(record);
  std::string asked = read_file(record);
  asked.resize(asked.find("/after-the-daemon\n"));
  EXPECT_EQ(std::count(asked.begin(), asked.end(), '\n'), 1) << asked;
  EXPECT_EQ(asked.rfind("/cfu.php?forced=1", 0), 0u) << asked;
  kill(atoi(pid_text), SIGTERM);
}

TEST_F(ApiEventsTest, QuitAnswersThenTheProcessEnds) {
  ASSERT_TRUE(StartWithFolder());
  const std::string jar = dir / "jar";
  std::string token = Token(jar);
  ASSERT_EQ(token.size(), 64u);
  EXPECT_TRUE(contains(Ask("POST", "/api/v2/client/shutdown", jar), "invalid request"));
  std::string answer = Ask("POST", "/api/v2/client/shutdown?token=" + token, jar);
  EXPECT_TRUE(contains(answer, "\"path\": \"/api/v2/client/shutdown\", \"status\": 0 }\n202")) << answer;
  EXPECT_EQ(daemon_->Wait(30), 0) << daemon_->Stderr();
  daemon_.reset();
}
