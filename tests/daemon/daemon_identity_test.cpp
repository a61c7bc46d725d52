// The daemon's user identity across restarts: a valid stored identity is
// loaded and used on every start and saved back with its private keys; one
// that does not load is written back as it was read.
#include <memory>
#include <string>

#include "foundation/SyncSerializer.h"
#include "identity/UserIdentity.h"
#include "tests/daemon/daemon_support.h"

namespace {

// Overlapping matches count too, since each search starts one character after the previous hit.
int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

TEST_F(DaemonTest, StoredIdentityOutlivesRestarts) {
  WriteConfig();
  ASSERT_TRUE(RunOnce());
  const std::string path = storage + "/sync.dat";
  // One identity serves both rows, so the invalid row can check that this id is never logged.
  auto identity = std::make_shared<UserIdentity>("daemon user");
  ASSERT_TRUE(identity->IsValid());

  struct Row {
    const char* what;
    bool valid;
  };
  for (const Row& row : {Row{"a valid identity", true}, Row{"one that does not load", false}}) {
    SCOPED_TRACE(row.what);
    BencEntity state;
    ASSERT_TRUE(load_state(path, &state));
    // Erased first, so the identity from the first run is replaced rather than merged into.
    state.erase("identity");
    BencEntity* stored = state.set_dict("identity");
    if (row.valid) {
      ASSERT_TRUE(identity->Save(*stored));
    } else {
      // A name and an empty access list under public_keys: an identity the daemon cannot load.
      stored->set_string("name", "someone");
      stored->set_dict("public_keys")->set_list("access");
    }
    // The exact bytes planted, compared below with what the daemon leaves after two runs.
    CharBuffer written;
    stored->serialize_to(written);
    SyncSerializer out;
    out.WriteEntity(state);
    ASSERT_TRUE(out.SaveToFile(path.c_str()));

    size_t from = Log().size();
    // Two runs: the second loads what the first saved back.
    ASSERT_TRUE(RunOnce());
    ASSERT_TRUE(RunOnce());
    std::string log = Log().substr(from);
    // Each run logs the identity once when it loads, so 2 for the valid row and 0 otherwise.
    EXPECT_EQ(count_of(log, "User identity: " + std::string(identity->GetId().c_str())), row.valid ? 2 : 0) << log;

    BencEntity after;
    ASSERT_TRUE(load_state(path, &after));
    const BencEntity* kept = after.find("identity");
    ASSERT_NE(kept, nullptr);
    CharBuffer read_back;
    kept->serialize_to(read_back);
    EXPECT_EQ(std::string(read_back.begin(), size_t(read_back.size())),
              std::string(written.begin(), size_t(written.size())));
    if (row.valid) {
      // Rebuilding it from the saved dict shows that the private keys survived the round trip.
      UserIdentity loaded(*kept);
      EXPECT_EQ(loaded.GetId(), identity->GetId());
      EXPECT_TRUE(loaded.HasPrivateKeys());
    }
  }
}

}  // namespace
