// The single instance's channel: the message's bounds and what each
// argument is; the desktop actions' paths in the message (a message of
// plain arguments unchanged) and where a handed request goes; the socket's place; a hand-over reaching the handler;
// what the server refuses (messages out of bounds, another user's connection, a folder others may enter, something else
// at the socket's path).
#include "startup/InstanceChannel.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "startup/InstanceMessage.h"
#include "tests/common/env_guard.h"
#include "tests/common/file_io.h"
#include "tests/common/temp_dir.h"

namespace {

using Args = std::vector<qstring>;

std::string encoded(const Args& args) {
  qstring out;
  EXPECT_TRUE(EncodeInstanceMessage(args, &out));
  return std::string(out.c_str(), out.size());
}

TEST(InstanceMessage, ArgumentsGoAcrossWithinTheBounds) {
  const Args kinds = {"qvsync://KEY?n=x", "/home/me/Shared", "relative", "-"};
  Args back;
  std::string bytes = encoded(kinds);
  ASSERT_TRUE(DecodeInstanceMessage(bytes.data(), bytes.size(), &back));
  EXPECT_EQ(back, kinds);
  bytes = encoded({});
  ASSERT_TRUE(DecodeInstanceMessage(bytes.data(), bytes.size(), &back));
  EXPECT_TRUE(back.empty());

  // What the sender refuses to write.
  qstring out;
  EXPECT_FALSE(EncodeInstanceMessage(Args(kInstanceArgumentsMax + 1, "/a"), &out));
  EXPECT_FALSE(EncodeInstanceMessage({""}, &out));
  EXPECT_FALSE(EncodeInstanceMessage({qstring(std::string(kInstanceArgumentMax + 1, 'a').c_str())}, &out));
  EXPECT_TRUE(EncodeInstanceMessage({qstring(std::string(kInstanceArgumentMax, 'a').c_str())}, &out));

  // What the reader refuses.
  std::string many = "d4:argsl";
  for (size_t i = 0; i <= kInstanceArgumentsMax; i++) many += "2:/a";
  many += "e1:vi1ee";
  const std::string long_arg = "d4:argsl8193:" + std::string(8193, 'a') + "e1:vi1ee";
  const struct {
    const char* name;
    std::string bytes;
  } refused[] = {
      {"nothing", ""},
      {"no bencoding", "qvsync://KEY"},
      {"bytes after the message", encoded({"/a"}) + "x"},
      {"a cut message", encoded({"/a"}).substr(0, 10)},
      {"no version", "d4:argsl2:/aee"},
      {"another version", "d4:argsl2:/ae1:vi2ee"},
      {"arguments not a list", "d4:args2:/a1:vi1ee"},
      {"a number among them", "d4:argsli5ee1:vi1ee"},
      {"an empty one", "d4:argsl0:e1:vi1ee"},
      {"a NUL inside one", std::string("d4:argsl3:/\0ae1:vi1ee", 21)},
      {"too many", many},
      {"one too long", long_arg},
      {"a list at the top", "l2:/ae"},
      {"longer than the bound", "d4:argsl" + std::string(kInstanceMessageMax, '1')},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    back = {"kept?"};
    EXPECT_FALSE(DecodeInstanceMessage(r.bytes.data(), r.bytes.size(), &back));
    EXPECT_TRUE(back.empty());
  }
}

TEST(InstanceMessage, DesktopActionPathsGoAcrossBesideThePlainArguments) {
  // Plain arguments alone are written as ever, so either side may be older.
  InstanceRequest plain;
  plain.args = {"/a"};
  qstring out;
  ASSERT_TRUE(EncodeInstanceRequest(plain, &out));
  EXPECT_EQ(std::string(out.c_str(), out.size()), "d4:argsl2:/ae1:vi1ee");

  InstanceRequest request;
  request.args = {"qvsync://KEY"};
  request.share = {"/home/me/Photos"};
  request.add = {"/home/me/Sync/a.txt.qvs", "/home/me/Sync/b"};
  ASSERT_TRUE(EncodeInstanceRequest(request, &out));
  InstanceRequest back;
  ASSERT_TRUE(DecodeInstanceRequest(out.c_str(), out.size(), &back));
  EXPECT_EQ(back, request);
  // A reader of plain arguments takes the plain arguments of it.
  Args args;
  ASSERT_TRUE(DecodeInstanceMessage(out.c_str(), out.size(), &args));
  EXPECT_EQ(args, request.args);

  // What the sender refuses to write.
  const InstanceRequest unwritable[] = {
      {{}, {"relative/path"}, {}},
      {{}, {}, {""}},
      {{}, {}, Args(kInstanceActionPathsMax + 1, "/p")},
      {{}, {qstring(("/" + std::string(kInstanceArgumentMax, 'a')).c_str())}, {}},
  };
  for (const InstanceRequest& r : unwritable) EXPECT_FALSE(EncodeInstanceRequest(r, &out));

  // What the reader refuses: the whole message goes.
  std::string many = "d3:addl";
  for (size_t i = 0; i <= kInstanceActionPathsMax; i++) many += "2:/a";
  many += "e4:argsle1:vi1ee";
  const struct {
    const char* name;
    std::string bytes;
  } refused[] = {
      {"a relative path to share", "d4:argsle5:sharel1:ae1:vi1ee"},
      {"a link to add", "d3:addl12:qvsync://KEYe4:argsle1:vi1ee"},
      {"paths not a list", "d3:add2:/a4:argsle1:vi1ee"},
      {"a number among them", "d4:argsle5:shareli1ee1:vi1ee"},
      {"an empty path", "d4:argsle5:sharel0:e1:vi1ee"},
      {"a NUL inside one", std::string("d4:argsle5:sharel3:/\0ae1:vi1ee", 30)},
      {"too many", many},
      {"no plain arguments", "d5:sharel2:/ae1:vi1ee"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    back.share = {"/kept?"};
    EXPECT_FALSE(DecodeInstanceRequest(r.bytes.data(), r.bytes.size(), &back));
    EXPECT_EQ(back, InstanceRequest());
  }
}

// What a handed request reaches: paths the shell's receiver, the actions'
// paths their receivers, in the request's order; a request of nothing (a
// second start from the desktop's menu) the show receiver alone.
std::vector<std::string> g_received;
TEST(InstanceRequestHandling, PathsAndActionsReachTheirReceivers) {
  g_received.clear();
  SetInstancePathReceiver([](const char* path) { g_received.push_back(std::string("open ") + path); });
  SetInstanceShareReceiver([](const std::vector<qstring>& paths) {
    for (const qstring& p : paths) g_received.push_back("share " + std::string(p.c_str()));
  });
  SetInstanceAddReceiver([](const std::vector<qstring>& paths) {
    for (const qstring& p : paths) g_received.push_back("add " + std::string(p.c_str()));
  });
  SetInstanceShowReceiver([] { g_received.push_back("show"); });
  InstanceRequest request;
  request.args = {"/home/me/Docs", "not-a-path"};
  request.share = {"/home/me/Photos"};
  request.add = {"/s/a.qvs", "/s/b.qvs"};
  HandleInstanceRequest(request);
  HandleInstanceRequest(InstanceRequest());
  SetInstancePathReceiver(nullptr);
  SetInstanceShareReceiver(nullptr);
  SetInstanceAddReceiver(nullptr);
  SetInstanceShowReceiver(nullptr);
  HandleInstanceRequest(InstanceRequest());
  const std::vector<std::string> want = {"open /home/me/Docs", "share /home/me/Photos", "add /s/a.qvs", "add /s/b.qvs",
                                         "show"};
  EXPECT_EQ(g_received, want);
}

TEST(InstanceMessage, LinksPathsAndTheRest) {
  const struct {
    const char* arg;
    InstanceArgumentKind kind;
  } cases[] = {
      {"qvsync://KEY/?t=mf", InstanceArgumentKind::kLink},
      {"QVSYNC:KEY", InstanceArgumentKind::kLink},
      {"qvsync:", InstanceArgumentKind::kOther},
      {"/home/me/a.qvs", InstanceArgumentKind::kPath},
      {"home/me", InstanceArgumentKind::kOther},
      {"https://example.com/x", InstanceArgumentKind::kOther},
      {"file:///etc/passwd", InstanceArgumentKind::kOther},
      {"~/x", InstanceArgumentKind::kOther},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyInstanceArgument(c.arg), c.kind) << c.arg;
}

TEST(InstanceSocketPath, RuntimeFolderByStorageElseTheStorageFolder) {
  EnvGuard env;
  env.Set("XDG_RUNTIME_DIR", "/run/user/1000/");
  InstanceSocketPlace a = InstanceSocketPath("/home/me/.local/share/qv");
  InstanceSocketPlace b = InstanceSocketPath("/home/me/.local/share/qv/");
  InstanceSocketPlace c = InstanceSocketPath("/home/me/other");
  EXPECT_EQ(a.folder, "/run/user/1000/qvsync");
  EXPECT_EQ(a.path, b.path);
  EXPECT_NE(a.path, c.path);
  EXPECT_EQ(a.path.size(), strlen("/run/user/1000/qvsync/") + 16 + 5) << a.path.c_str();
  for (const char* unset : {"", "relative/run"}) {
    setenv("XDG_RUNTIME_DIR", unset, 1);
    InstanceSocketPlace d = InstanceSocketPath("/srv/storage/");
    EXPECT_EQ(d.folder, "/srv/storage/run");
    EXPECT_EQ(d.path, "/srv/storage/run/instance.sock");
  }
}

// A server on a temporary folder that records what it is handed.
class InstanceServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    place.folder = (dir / "run").c_str();
    place.path = (dir / "run/instance.sock").c_str();
  }
  bool StartServer() {
    return server.Start(place, [this](const InstanceRequest& request) {
      std::lock_guard<std::mutex> lock(mutex);
      handed.push_back(request.args);
      requests.push_back(request);
    });
  }
  std::vector<Args> Handed() {
    std::lock_guard<std::mutex> lock(mutex);
    return handed;
  }
  // Waits until the server has counted `n` connections.
  bool WaitForServed(int n) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (server.refused() + server.taken() < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // Sends raw bytes as a client; what the server answered.
  std::string SendRaw(const std::string& bytes) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, place.path.c_str(), sizeof addr.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      return "no connection";
    }
    size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    shutdown(fd, SHUT_WR);
    std::string answer;
    char buffer[64];
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<size_t>(n));
    close(fd);
    return answer;
  }

  TempDir dir;
  InstanceSocketPlace place;
  std::mutex mutex;
  std::vector<Args> handed;
  std::vector<InstanceRequest> requests;
  // Last, so that it goes first: its handler thread may still be handing a
  // request over to the fields above when a test ends.
  InstanceServer server;
};

TEST_F(InstanceServerTest, AHandOverReachesTheHandler) {
  ASSERT_TRUE(StartServer());
  struct stat st;
  ASSERT_EQ(stat(place.folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(place.path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  qstring error;
  const Args args = {"qvsync://KEY?x=1", "/home/me/Shared"};
  EXPECT_TRUE(HandToRunningInstance(place.path, args, &error)) << error.c_str();
  ASSERT_TRUE(WaitForServed(1));
  EXPECT_EQ(Handed(), std::vector<Args>{args});

  server.Stop();
  EXPECT_FALSE(file_exists(place.path.c_str()));
  EXPECT_FALSE(HandToRunningInstance(place.path, args, &error));
  EXPECT_NE(strstr(error.c_str(), "no running instance"), nullptr) << error.c_str();
}

TEST_F(InstanceServerTest, ADesktopActionIsHandedOverWhole) {
  ASSERT_TRUE(StartServer());
  InstanceRequest request;
  request.share = {"/home/me/Photos"};
  request.add = {"/home/me/Sync/a.qvs"};
  qstring error;
  EXPECT_TRUE(HandToRunningInstance(place.path, request, &error)) << error.c_str();
  ASSERT_TRUE(WaitForServed(1));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(requests, std::vector<InstanceRequest>{request});
}

TEST_F(InstanceServerTest, MessagesOutOfBoundsAreRefusedAndTheServerGoesOn) {
  ASSERT_TRUE(StartServer());
  const std::string refused[] = {"", "garbage", "d4:argsl2:/ae1:vi2ee", std::string(kInstanceMessageMax + 10, 'd')};
  int served = 0;
  for (const std::string& bytes : refused) {
    SCOPED_TRACE(bytes.substr(0, 20));
    EXPECT_EQ(SendRaw(bytes), "refused");
    ASSERT_TRUE(WaitForServed(++served));
  }
  EXPECT_EQ(server.refused(), served);
  EXPECT_TRUE(Handed().empty());
  EXPECT_EQ(SendRaw(encoded({"/x"})), "ok");
  ASSERT_TRUE(WaitForServed(++served));
  EXPECT_EQ(Handed().size(), 1u);
}

TEST_F(InstanceServerTest, ASlowClientHoldsNoOtherAndHasItsDeadlineForTheWholeMessage) {
  ASSERT_TRUE(StartServer());
  // A client that sends a byte every half second: each byte would come
  // within a limit per read, for as long as it likes.
  int slow = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, place.path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(connect(slow, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string message = encoded({"/slow"});
  size_t sent = 0;
  std::thread trickle([&] {
    for (; sent < message.size(); sent++) {
      if (send(slow, message.data() + sent, 1, MSG_NOSIGNAL) != 1) break;
      char b;
      if (recv(slow, &b, 1, MSG_DONTWAIT) >= 0) break;  // answered or closed
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Another start hands its arguments over meanwhile and is answered.
  qstring error;
  EXPECT_TRUE(HandToRunningInstance(place.path, {"/quick"}, &error)) << error.c_str();
  ASSERT_TRUE(WaitForServed(1));
  EXPECT_EQ(Handed(), std::vector<Args>{{"/quick"}});
  // The slow one is cut off at its deadline, long before its last byte.
  trickle.join();
  EXPECT_LT(sent, message.size() - 1);
  ASSERT_TRUE(WaitForServed(2));
  EXPECT_EQ(server.refused(), 1);
  EXPECT_EQ(Handed().size(), 1u);
  close(slow);
}

// Behind a handler that does not return, taken messages wait up to the
// bound; one more is refused, and once the handler goes on every waiting
// message reaches it and new ones are taken again.
TEST_F(InstanceServerTest, MessagesWaitingForABusyHandlerAreBounded) {
  std::mutex gate_mutex;
  std::condition_variable gate;
  bool open = false;
  std::atomic<int> handled{0};
  ASSERT_TRUE(server.Start(place, [&](const InstanceRequest&) {
    std::unique_lock<std::mutex> lock(gate_mutex);
    gate.wait(lock, [&] { return open; });
    handled++;
  }));
  // The first message holds the handler; the bound's worth waits behind it.
  ASSERT_EQ(SendRaw(encoded({"/first"})), "ok");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int taken = 1;
  std::string answer;
  while ((answer = SendRaw(encoded({"/more"}))) == "ok" && std::chrono::steady_clock::now() < deadline) taken++;
  EXPECT_EQ(answer, "refused");
  // The handler may or may not have taken the first one off the queue yet.
  EXPECT_GE(taken, static_cast<int>(InstanceServer::kMaxWaiting));
  EXPECT_LE(taken, static_cast<int>(InstanceServer::kMaxWaiting) + 1);
  {
    std::lock_guard<std::mutex> lock(gate_mutex);
    open = true;
  }
  gate.notify_all();
  ASSERT_TRUE(WaitForServed(taken + 1));
  EXPECT_EQ(handled.load(), taken);
  EXPECT_EQ(SendRaw(encoded({"/later"})), "ok");
  server.Stop();
}

TEST_F(InstanceServerTest, AnotherUsersConnectionIsClosedUnread) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  passwd* nobody = getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no user \"nobody\"";
  ASSERT_TRUE(StartServer());
  // Opened up on purpose, so that the other user reaches the socket and only
  // its user id stands in the way.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(place.folder.c_str(), 0755), 0);
  ASSERT_EQ(chmod(place.path.c_str(), 0777), 0);
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(gid) != 0 || setuid(uid) != 0) _exit(10);
    qstring error;
    _exit(HandToRunningInstance(place.path, {"qvsync://KEY"}, &error) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  ASSERT_TRUE(WaitForServed(1));
  EXPECT_EQ(server.refused(), 1);
  EXPECT_TRUE(Handed().empty());
}

TEST_F(InstanceServerTest, AFolderOthersMayEnterOrAStrangerAtThePathIsNotUsed) {
  // A folder others may enter.
  ASSERT_EQ(mkdir(place.folder.c_str(), 0755), 0);
  EXPECT_FALSE(StartServer());
  // A link where the folder should be.
  ASSERT_EQ(rmdir(place.folder.c_str()), 0);
  ASSERT_EQ(mkdir((dir / "elsewhere").c_str(), 0700), 0);
  ASSERT_EQ(symlink((dir / "elsewhere").c_str(), place.folder.c_str()), 0);
  EXPECT_FALSE(StartServer());
  // A plain file at the socket's path stays as it is.
  ASSERT_EQ(unlink(place.folder.c_str()), 0);
  ASSERT_EQ(mkdir(place.folder.c_str(), 0700), 0);
  write_file(place.path.c_str(), "someone's file");
  EXPECT_FALSE(StartServer());
  EXPECT_EQ(read_file(place.path.c_str()), "someone's file");
  // A socket an earlier run left is replaced.
  ASSERT_EQ(unlink(place.path.c_str()), 0);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, place.path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
  ASSERT_TRUE(StartServer());
  qstring error;
  EXPECT_TRUE(HandToRunningInstance(place.path, {"/p"}, &error)) << error.c_str();
}

}  // namespace
