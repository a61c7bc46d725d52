// The sync layer's tests run in a process without the start-up wiring: as
// that wiring does, an accepted connection's handshake finds its folder
// among the running folders' discoveries.
#include <gtest/gtest.h>

#include "crypto/FolderKeyRegistry.h"
#include "sync/SyncDiscovery.h"

namespace {

class FolderKeyLookup : public ::testing::Environment {
 public:
  void SetUp() override { folder_key_registry::SetLookup(&SyncDiscovery::FindFolderKey); }
};

[[maybe_unused]] ::testing::Environment* const kFolderKeyLookup =
    ::testing::AddGlobalTestEnvironment(new FolderKeyLookup);

}  // namespace
