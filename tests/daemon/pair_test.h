// A test fixture around a daemon pair (sync_pair.h): a fresh folder key of
// its own (`secret`), both daemons stopped when the test ends, paths into either
// folder, and the end of a log for failure messages.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "tests/daemon/daemon_support.h"
#include "tests/daemon/sync_pair.h"

class PairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    ASSERT_EQ(access(daemon_binary().c_str(), X_OK), 0) << daemon_binary();
    pair = std::make_unique<sync_pair::Pair>(dir, secret);
  }
  void TearDown() override {
    if (!pair) return;
    pair->Stop(0, SIGTERM);
    pair->Stop(1, SIGTERM);
  }
  std::string A(const std::string& rel) const { return pair->Folder(0) + "/" + rel; }
  std::string B(const std::string& rel) const { return pair->Folder(1) + "/" + rel; }
  static std::string tail(const std::string& log) { return log.size() > 6000 ? log.substr(log.size() - 6000) : log; }

  TempDir dir;
  const std::string secret = fresh_secret();
  std::unique_ptr<sync_pair::Pair> pair;
};
