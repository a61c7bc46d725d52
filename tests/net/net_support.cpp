// Every network test runs with the network module set up, as the process
// does after start-up.
#include <gtest/gtest.h>

#include "net/network.h"

namespace {

class NetworkEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(network_init()); }
};

[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new NetworkEnvironment);

}  // namespace
