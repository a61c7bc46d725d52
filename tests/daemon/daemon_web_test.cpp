// The daemon's web port, asked by curl and by Python's http.client as a
// browser would: log-in with and without a stored credential, redirects,
// interface files and paths that try to leave them, a foreign "GUID"
// cookie, HEAD, keep-alive, the invalid-request answer, frame headers on a
// 404, placeholder extensions by the API, a port that is taken, and a flood
// of idle connections from the owner's own address.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/daemon/web_port.h"

TEST_F(WebPortTest, WithoutAStoredCredentialNothingPassesUnlessEmptyPasswordsAreAllowed) {
  struct Case {
    const char* name;
    std::string webui;
    const char* gui;
    const char* api;
  };
  const Case cases[] = {
      {"no credential", kWebuiLoopback, "401", "401"},
      {"empty passwords allowed", "{\"listen\": \"127.0.0.1:0\", \"allow_empty_password\": true}", "200", "200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A storage folder of its own: the first start without a credential
    // stores one it draws.
    storage = dir / ("storage-" + std::to_string(&c - cases));
    ASSERT_EQ(mkdir(storage.c_str(), 0700), 0);
    ASSERT_TRUE(Start(c.webui));
    EXPECT_EQ(Code("/gui/"), c.gui);
    EXPECT_EQ(Code("/api/v2/token"), c.api);
    // A page of another site that has its name pointed here.
    EXPECT_EQ(Code("/gui/", "-H 'Host: evil.example'"), "400");
    EXPECT_EQ(Code("/gui/", "-H 'Host: localhost:" + port_ + "'"), c.gui);
    TearDown();
    daemon_.reset();
  }
}

TEST_F(WebPortTest, LogInRedirectsFilesAndPathsThatLeaveThem) {
  ASSERT_TRUE(Start(kCredentials));
  struct Case {
    const char* path;
    std::string options;
    const char* code;
    const char* answer_part;  // "" for none
  };
  const Case cases[] = {
      {"/gui/", "", "401", "WWW-Authenticate: Basic realm=\"Corvenloft Sync\""},
      {"/gui/", kAdmin, "200", "<h1>qvsync</h1>"},
      {"/gui/", "-u admin:wrong", "401", "WWW-Authenticate: Basic"},
      {"/gui/style.css", kAdmin, "200", "Content-Type: text/css"},
      {"/", kAdmin, "301", "Location: /gui/"},
      {"/gui", kAdmin, "301", "Location: /gui/"},
      {"/gui/missing.html", kAdmin, "404", "HTTP/1.1 404 Not Found\r\n"},
      {"/gui/../settings.dat", kAdmin, "404", ""},
      {"/gui/%2e%2e/settings.dat", kAdmin, "404", ""},
      {"/gui/%2E%2E/%2e%2e/sync.dat", kAdmin, "404", ""},
      {"/gui/a%00b", kAdmin, "404", ""},
      {"/x?callback=<script>", "", "400", "\r\ninvalid request"},
      {"/x?callback=cb", "", "200", "cb('invalid request')"},
      {"/api/v2/token", "", "401", "WWW-Authenticate: Basic"},
      {"/api/v2/token", kAdmin, "200", "{ \"data\": { \"token\": \""},
      // Another program on this host may set a "GUID" cookie of its own:
      // the browser is still served.
      {"/gui/", kAdmin + " -H 'Cookie: GUID=theirs'", "200", "<h1>qvsync</h1>"},
      {"/api/v2/token", kAdmin + " -H 'Cookie: GUID=theirs'", "200", "{ \"data\": { \"token\": \""},
      // HEAD as GET, without the body; no answer may be framed by another site.
      {"/api/v2/folders", kAdmin + " -I", "200", "Content-Type: application/json"},
      {"/gui/", kAdmin + " -I", "200", "X-Frame-Options: DENY\r\nContent-Security-Policy: frame-ancestors 'none'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.options);
    EXPECT_EQ(Code(c.path, c.options), c.code);
    if (*c.answer_part) {
      EXPECT_TRUE(contains(Answer(c.path, c.options), c.answer_part)) << Answer(c.path, c.options);
    }
  }
  EXPECT_TRUE(contains(Answer("/x?callback=cb"), "Content-Type: application/javascript"));
  // The password never reaches the log, read whole once the daemon has ended.
  Stop();
  EXPECT_FALSE(contains(Log(), "s3cret"));
  EXPECT_TRUE(contains(Log(), "HTTP: IP 127.0.0.1: Bad username/password"));
}

// HEAD is answered as GET, without the body, also by the version-1 API; a
// 404 may not be framed by another site either; and a placeholder's
// extension is taken only as one of the suffixes that placeholder names end
// in, never as a name of a file or folder of its own.
TEST_F(WebPortTest, HeadNotFoundAndPlaceholderExtensions) {
  ASSERT_TRUE(Start(kCredentials));
  const std::string session = kAdmin + " -c " + (dir / "jar") + " -b " + (dir / "jar");
  const std::string token_answer = run("curl -s " + session + " '" + Url("/api/v2/token") + "'");
  const size_t at = token_answer.find("\"token\": \"");
  ASSERT_NE(at, std::string::npos) << token_answer;
  const std::string token = "&token=" + token_answer.substr(at + 10, 64);
  const std::string added =
      run("curl -s " + session + " '" + Url("/api?method=add_folder&dir=" + (dir / "f") + token) + "'");
  const size_t id_at = added.find("\"id\": ");
  ASSERT_NE(id_at, std::string::npos) << added;
  const std::string ext = "/api?method=set_stub_ext_for_file&id=" +
                          added.substr(id_at + 6, added.find_first_of(",} ", id_at + 6) - id_at - 6) + "&path=none" +
                          token + "&ext=";
  const std::string frame = "X-Frame-Options: DENY\r\nContent-Security-Policy: frame-ancestors 'none'\r\n";
  const std::string invalid = "{ \"error\": 3, \"message\": \"Invalid parameter\" }";
  struct Row {
    const char* what;
    std::string path;
    std::string options;
    const char* code;
    std::string part;
  };
  const Row rows[] = {
      {"HEAD of a version-1 method", "/api?method=get_version", kAdmin + " -I", "200",
       "Content-Type: application/json"},
      {"a missing file of the interface", "/gui/missing.html", kAdmin, "404", frame},
      {"a path no route serves", "/api/v2/none", kAdmin, "404", frame},
      // Taken: the entry is then looked for.
      {"a placeholder suffix", ext + ".qvsd", session, "200", "{ \"error\": 9 }"},
      {"the plain placeholder suffix", ext + ".qvs", session, "200", "{ \"error\": 9 }"},
      {"a new line", ext + ".qvs%0A", session, "200", invalid},
      {"a control character", ext + "%01qvs", session, "200", invalid},
      {"dots", ext + "...", session, "200", invalid},
      {"a dot and more dots", ext + ".%2E%2E", session, "200", invalid},
      {"an extension of an ordinary file", ext + ".txt", session, "200", invalid},
      {"a suffix without its dot", ext + "qvs", session, "200", invalid},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(Code(r.path, r.options), r.code);
    const std::string answer = Answer(r.path, r.options);
    EXPECT_TRUE(contains(answer, r.part)) << answer;
  }
  // The HEAD answer has the length of its GET's body, and no body.
  const std::string body = run("curl -s " + kAdmin + " '" + Url("/api?method=get_version") + "'");
  const std::string head = Answer("/api?method=get_version", kAdmin + " -I");
  EXPECT_TRUE(contains(head, "Content-Length: " + std::to_string(body.size()) + "\r\n")) << head << body;
  EXPECT_TRUE(head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) << head;
}

TEST_F(WebPortTest, KeptAliveRequestsShareAConnectionAndHttp10Closes) {
  ASSERT_TRUE(Start(kCredentials));
  const std::string script =
      "import base64, http.client, socket\n"
      "port = " +
      port_ +
      "\n"
      "auth = {'Authorization': 'Basic ' + base64.b64encode(b'admin:s3cret').decode()}\n"
      "c = http.client.HTTPConnection('127.0.0.1', port, timeout=10)\n"
      "c.request('GET', '/gui/', headers=auth); a = c.getresponse(); a.read(); first = c.sock\n"
      "c.request('GET', '/gui/style.css', headers=auth); b = c.getresponse(); b.read()\n"
      "print(a.status, b.status, first is not None and c.sock is first)\n"
      "s = socket.create_connection(('127.0.0.1', port), timeout=10)\n"
      "s.sendall(b'GET /gui/ HTTP/1.0\\r\\nAuthorization: ' + auth['Authorization'].encode() + b'\\r\\n\\r\\n')\n"
      "got = b''\n"
      "while True:\n"
      "  d = s.recv(65536)\n"
      "  if not d: break\n"
      "  got += d\n"
      "print(got.split(b'\\r\\n')[0].decode(), 'closed')\n";
  write_file(dir / "client.py", script);
  EXPECT_EQ(run("python3 " + (dir / "client.py")), "200 200 True\nHTTP/1.1 200 OK closed\n");
}

TEST_F(WebPortTest, AFolderOfFilesServesNothingThroughALink) {
  std::string ui = dir / "ui";
  ASSERT_EQ(mkdir(ui.c_str(), 0700), 0);
  write_file(ui + "/index.html", "<p>folder mode</p>");
  write_file(dir / "secret.txt", "outside");
  ASSERT_EQ(symlink((dir / "secret.txt").c_str(), (ui + "/leak.txt").c_str()), 0);
  ASSERT_EQ(symlink(dir.path().c_str(), (ui + "/up").c_str()), 0);
  ASSERT_TRUE(Start(kCredentials, {"--uipath", ui}));
  EXPECT_TRUE(contains(Answer("/gui/", kAdmin), "<p>folder mode</p>"));
  EXPECT_EQ(Code("/gui/leak.txt", kAdmin), "404");
  EXPECT_EQ(Code("/gui/up/secret.txt", kAdmin), "404");
  EXPECT_EQ(Code("/gui/../secret.txt", kAdmin), "404");
}

TEST_F(WebPortTest, ATakenPortIsLoggedAndSaidOnTheConsoleAndTheDaemonRunsOn) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof at;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len), 0);
  int port = ntohs(at.sin_port);
  write_file(conf, daemon_config(storage, "d1", "", kLoopbackOnly,
                                 "{\"listen\": \"127.0.0.1:" + std::to_string(port) + "\"}"));
  Daemon d(dir, {"--config", conf});
  EXPECT_TRUE(WaitForLog("Unable to listen for HTTP traffic on port " + std::to_string(port)));
  EXPECT_TRUE(WaitForLog("Core is up"));
  EXPECT_EQ(d.Wait(0), -1);
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(20), 0);
  close(fd);
  // The console says so too, and does not claim an address that answers nothing.
  EXPECT_TRUE(contains(d.Stderr(), "The web interface did not start on \"127.0.0.1:" + std::to_string(port) +
                                       "\"; the log " + storage + "/sync.log says why\n"))
      << d.Stderr();
  EXPECT_FALSE(contains(d.Stderr(), "The web interface is at")) << d.Stderr();
}

TEST_F(WebPortTest, AListenerOffThisMachineWithoutCredentialsIsNotStarted) {
  // A documentation address: nothing is ever bound there.
  write_file(conf, daemon_config(storage, "d1", "", kLoopbackOnly, "{\"listen\": \"192.0.2.1:0\"}"));
  Daemon d(dir, {"--config", conf});
  EXPECT_TRUE(WaitForLog("Web interface not started"));
  EXPECT_TRUE(WaitForLog("Core is up"));
  EXPECT_NE(access((storage + "/http.port").c_str(), F_OK), 0);
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(20), 0);
}

TEST_F(WebPortTest, IdleConnectionsFromTheOwnersOwnAddressDoNotLockTheOwnerOut) {
  ASSERT_TRUE(Start(kCredentials));
  // 2,000 connections from 127.0.0.1 that never send a byte, opened anew as
  // fast as they can be while the owner, from the same address, asks the API
  // ten times. Every question is answered within the client's 10 s time-out
  // (not within a time of its own: a loaded machine answers slower).
  const std::string script =
      "import base64, collections, http.client, resource, socket, threading, time\n"
      "soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)\n"
      "resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))\n"
      "port = " +
      port_ +
      "\n"
      "auth = {'Authorization': 'Basic ' + base64.b64encode(b'admin:s3cret').decode()}\n"
      "idle = collections.deque()\n"
      "stop = threading.Event()\n"
      "def flood():\n"
      "  while not stop.is_set():\n"
      "    try:\n"
      "      idle.append(socket.create_connection(('127.0.0.1', port), timeout=5))\n"
      "    except OSError:\n"
      "      continue\n"
      "    if len(idle) > 2000: idle.popleft().close()\n"
      "flooding = threading.Thread(target=flood)\n"
      "flooding.start()\n"
      "deadline = time.monotonic() + 60\n"
      "while len(idle) < 2000 and time.monotonic() < deadline: time.sleep(0.05)\n"
      "answered = 0\n"
      "for _ in range(10):\n"
      "  try:\n"
      "    c = http.client.HTTPConnection('127.0.0.1', port, timeout=10)\n"
      "    c.request('GET', '/api/v2/token', headers=auth)\n"
      "    r = c.getresponse()\n"
      "    if r.status == 200 and b'token' in r.read(): answered += 1\n"
      "    c.close()\n"
      "  except OSError:\n"
      "    pass\n"
      "  time.sleep(0.5)\n"
      "stop.set()\n"
      "flooding.join()\n"
      "print(len(idle) >= 2000, answered)\n";
  write_file(dir / "flood.py", script);
  EXPECT_EQ(run("python3 " + (dir / "flood.py")), "True 10\n");
  // The daemon is still itself.
  EXPECT_EQ(Code("/api/v2/token", kAdmin), "200");
}
