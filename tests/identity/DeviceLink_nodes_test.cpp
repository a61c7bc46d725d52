// Device links between test nodes on 127.0.0.1 (one device per process, no
// sync manager): a device that holds the identity hands its master key to the
// device that built an identity link, to that device only, and gives up at
// its time limit; a master-folder link joins; malformed links are refused.
// The sender's clock is moved by the test; the others run in real time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ErrorCodes.h"
#include "identity/SyncTransferSecret.h"
#include "tests/common/temp_dir.h"
#include "tests/tools/node_process.h"

using nodetest::LoopbackNode;

namespace {

// The master folder's share id from a node's "md" line, "none" without one.
std::string Share(LoopbackNode& node) {
  const std::string line = node.process.Ask("md", "md share=");
  const size_t end = line.find(' ', 9);
  return line.substr(9, end == std::string::npos ? std::string::npos : end - 9);
}

std::string Md(LoopbackNode& node) { return node.process.Ask("md", "md share="); }

// The "md" line once it is `want` (a finished transfer goes at the node's
// next second), or the last one after a few seconds.
std::string WaitMd(LoopbackNode& node, const std::string& want) {
  std::string line;
  for (int i = 0; i < 30 && (line = Md(node)) != want; i++) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return line;
}

// The key of a device link.
std::string KeyOf(const std::string& link) {
  const size_t at = link.find("://") + 3;
  return link.substr(at, link.find('/', at) - at);
}

std::string Link(LoopbackNode& node) { return node.process.Ask("link", "link ").substr(5); }

int Apply(LoopbackNode& node, const std::string& link) {
  return atoi(node.process.Ask("apply " + link, "applied ").c_str() + 8);
}

// Moves the sender's clock a second at a time (real time passes between
// the seconds) until `done` holds; false when it never did.
template <typename Done>
bool TickUntil(LoopbackNode& sender, int seconds, Done done) {
  for (int i = 0; i < seconds; i++) {
    sender.process.Ask("tick 1", "ticked");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (done()) return true;
  }
  return false;
}

bool Received(LoopbackNode& node) {
  node.process.Ask("md", "md share=");
  for (const std::string& l : node.process.lines())
    if (l == "received ms") return true;
  return false;
}

TEST(DeviceLinkNodes, IdentityAndMasterFolderLinks) {
  TempDir dir;
  std::filesystem::create_directories(dir / "logs");
  // The sender's and the receiver's every log line, debug ones included.
  setenv("QV_NODE_LOG", (dir / "logs").c_str(), 1);
  LoopbackNode sender, receiver, other;
  ASSERT_TRUE(sender.Start({"--md", dir / "s", "--name", "sender", "--manual-clock"}));
  ASSERT_TRUE(receiver.Start({"--md", dir / "r", "--name", "new laptop"}));
  unsetenv("QV_NODE_LOG");
  ASSERT_TRUE(other.Start({"--md", dir / "o", "--name", "other"}));
  ASSERT_EQ(sender.process.Ask("identity", "identity "), "identity 0");
  const std::string master_share = Share(sender);
  ASSERT_NE(master_share, "none");
  // Only the sender looks for the others.
  sender.process.Ask("host " + receiver.address(), "added");
  sender.process.Ask("host " + other.address(), "added");

  // The receiver's identity link; another device holds a copy of it. The
  // master key goes to one of them only.
  std::string link = Link(receiver);
  ASSERT_NE(link.find("&st=if&dn=new%20laptop"), std::string::npos) << link;
  const std::string transfer_key = KeyOf(link);
  ASSERT_EQ(other.process.Ask("receive " + transfer_key, "receiv"), "receiving");
  ASSERT_EQ(Apply(sender, link), 0);
  EXPECT_NE(Md(sender).find("transfer=sending"), std::string::npos);
  ASSERT_TRUE(TickUntil(sender, 40, [&] { return Share(receiver) != "none" || Received(other); }));
  // Time for the other to be found and served as well, were it served.
  TickUntil(sender, 5, [] { return false; });
  const bool receiver_has_it = Share(receiver) == master_share;
  EXPECT_NE(receiver_has_it, Received(other));
  // The sender stopped after its hand-over.
  EXPECT_NE(Md(sender).find("transfer=none"), std::string::npos);
  if (!receiver_has_it) {
    // The copy won: a new link of the receiver's goes to it alone.
    link = Link(receiver);
    ASSERT_EQ(Apply(sender, link), 0);
    ASSERT_TRUE(TickUntil(sender, 40, [&] { return Share(receiver) != "none"; }));
  }
  const std::string joined = "md share=" + master_share + " waiting=1 transfer=none";
  EXPECT_EQ(WaitMd(receiver, joined), joined);

  // A link nobody answers in time: the sender gives up, and the device that
  // built the link receives nothing afterwards.
  const std::string late = Link(other);
  ASSERT_EQ(Apply(sender, late), 0);
  sender.process.Ask("tick " + std::to_string(SyncTransferSecret::kSendSeconds), "ticked", 60000);
  EXPECT_NE(Md(sender).find("transfer=none"), std::string::npos);
  TickUntil(sender, 8, [] { return false; });
  EXPECT_EQ(Share(other), "none");

  // Malformed links are refused; the master folder's link joins.
  const std::string mf_link = Link(sender);
  const std::string master_key = KeyOf(mf_link);
  ASSERT_NE(mf_link.find("&st=mf&dn=sender"), std::string::npos);
  struct Case {
    std::string link;
    int code;
  } cases[] = {
      {"no link at all", SE_INVALID_PARAMETER},
      {"qvsync://" + master_key + "/?t=xx&st=mf", SE_INVALID_PARAMETER},
      {"qvsync://" + master_key + "/?t=mf", SE_INVALID_PARAMETER},
      {"qvsync://NOTAKEY/?t=mf&st=mf", SE_INVALID_PARAMETER},
      {"qvsync://" + master_key + "/?t=mf&st=zz", SE_INVALID_PARAMETER},
      // Nothing to hand over without an identity.
      {late, SE_SM_NO_IDENTITY},
  };
  for (const Case& c : cases) EXPECT_EQ(Apply(other, c.link), c.code) << c.link;
  EXPECT_EQ(Share(other), "none");
  ASSERT_EQ(Apply(other, mf_link), 0);
  EXPECT_EQ(Share(other), master_share);
  EXPECT_NE(Md(other).find("waiting=1"), std::string::npos);

  EXPECT_EQ(sender.process.Stop(), 0);
  EXPECT_EQ(receiver.process.Stop(), 0);
  EXPECT_EQ(other.process.Stop(), 0);
  // Neither a link nor a key reached a log line. The late link ended at its
  // time limit, and no other hand-over did. (A hand-over whose confirmation
  // is lost on a loaded machine also ends with an error, though the device
  // got the key: only the time limit is counted.)
  int logs = 0;
  for (const auto& file : std::filesystem::directory_iterator(dir / "logs")) {
    std::stringstream text;
    text << std::ifstream(file.path()).rdbuf();
    for (const std::string& secret : {transfer_key, KeyOf(link), master_key})
      EXPECT_EQ(text.str().find(secret), std::string::npos) << file.path();
    if (file.path().filename() == "node-" + sender.id + ".log") {
      const std::string all = text.str();
      size_t failures = 0, timed_out = 0;
      for (size_t at = all.find("transfer ended with error"); at != std::string::npos;
           at = all.find("transfer ended with error", at + 1))
        failures++;
      for (size_t at = all.find("Transfer Master Secret: time limit reached"); at != std::string::npos;
           at = all.find("Transfer Master Secret: time limit reached", at + 1))
        timed_out++;
      EXPECT_GE(failures, 1u);
      EXPECT_EQ(timed_out, 1u);
    }
    logs++;
  }
  EXPECT_EQ(logs, 2);
}

}  // namespace
