// The daemon's web port in tests: a daemon started with a "webui" section
// and its port read back, and the answers curl gets from it.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tests/daemon/daemon_support.h"

// What a shell command prints on its standard output.
inline std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

inline const std::string kCredentials = "{\"listen\": \"127.0.0.1:0\", \"login\": \"admin\", \"password\": \"s3cret\"}";
inline const std::string kAdmin = "-u admin:s3cret";

class WebPortTest : public DaemonTest {
 protected:
  // Starts the daemon with this "webui" section (and more arguments,
  // variables of its environment, more configuration members) and reads its
  // port; false when it does not come up.
  bool Start(const std::string& webui, const std::vector<std::string>& more = {},
             const std::vector<std::string>& env = {}, const std::string& extra_config = "") {
    write_file(conf, daemon_config(storage, "d1", extra_config, kLoopbackOnly, webui));
    std::vector<std::string> args = {"--config", conf};
    args.insert(args.end(), more.begin(), more.end());
    size_t from = Log().size();
    daemon_ = std::make_unique<Daemon>(dir, args, env);
    if (!WaitForLog("Core is up", from)) {
      ADD_FAILURE() << "not up\n" << daemon_->Stderr();
      return false;
    }
    if (!wait_for_file(storage + "/http.port", 5)) return false;
    port_ = read_file(storage + "/http.port");
    return !port_.empty();
  }
  void TearDown() override {
    if (!daemon_) return;
    daemon_->Signal(SIGTERM);
    EXPECT_EQ(daemon_->Wait(20), 0);
  }
  // Ends the daemon with SIGTERM (its log is then whole).
  void Stop() {
    TearDown();
    daemon_.reset();
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + port_ + path; }
  // The status code curl sees, with these options.
  std::string Code(const std::string& path, const std::string& options = "") const {
    return run("curl -s --path-as-is -o /dev/null -w '%{http_code}' " + options + " '" + Url(path) + "'");
  }
  // The whole answer (head and body) curl sees.
  std::string Answer(const std::string& path, const std::string& options = "") const {
    return run("curl -s -i --path-as-is " + options + " '" + Url(path) + "'");
  }
  // The body of an answer to the administrator, with a cookie jar.
  std::string Body(const std::string& path, const std::string& jar) const {
    return run("curl -s " + kAdmin + " -c " + jar + " -b " + jar + " '" + Url(path) + "'");
  }
  // The token of the jar's session, from "token.html" ("" when the page is
  // not the token page).
  std::string SessionToken(const std::string& jar) const {
    static const std::string prefix = "<html><div id='token' style='display:none;'>", suffix = "</div></html>";
    std::string page = Body("/gui/token.html", jar);
    if (page.size() != prefix.size() + 64 + suffix.size() || page.compare(0, prefix.size(), prefix) != 0) return "";
    return page.substr(prefix.size(), 64);
  }

  std::unique_ptr<Daemon> daemon_;
  std::string port_;
};
