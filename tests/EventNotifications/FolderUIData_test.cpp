// A folder's interface flags: read from its "folderExData" dictionary (on
// only for the value 1), written back in the same form, and kept in the
// folder's record when set.
#include "EventNotifications/FolderUIData.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "foundation/bencoding.h"
#include "runtime/StateSaveRequest.h"
#include "sync/SyncFolder.h"
#include "tests/common/temp_dir.h"

namespace {

TEST(FolderUIData, FlagsAndTheirRecord) {
  struct Row {
    const char* stored;
    bool shown;
  } rows[] = {
      {"d22:wasRoChangesNotifShowni1ee", true},
      {"d22:wasRoChangesNotifShowni0ee", false},
      {"d22:wasRoChangesNotifShowni2ee", false},
      {"d22:wasRoChangesNotifShown1:1e", false},
      {"de", false},
      {"li1ee", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.stored);
    BencEntity dict;
    ASSERT_TRUE(dict.parse(r.stored, r.stored + strlen(r.stored)));
    FolderUIData data(nullptr, dict);
    EXPECT_EQ(data.GetWasRoChangesNotifShown(), r.shown);
    BencEntity saved;
    data.Save(saved);
    size_t n = 0;
    char* bytes = saved.serialize(&n);
    EXPECT_EQ(std::string(bytes, n), r.shown ? "d22:wasRoChangesNotifShowni1ee" : "d22:wasRoChangesNotifShowni0ee");
    free(bytes);
  }

  // A read-only folder: the flag set is in its record, read back from there.
  TempDir dir;
  std::shared_ptr<SyncSecret> secret = SyncSecret::Parse(SyncSecret::GenerateV2().c_str());
  SyncFolder folder(dir.path().c_str(), CreateUnmanagedFolderKey(secret->GetReadOnlyText().c_str()), 0, 1);
  EXPECT_FALSE(FolderUIData::Of(&folder).GetWasRoChangesNotifShown());
  TakeStateSaveRequest();
  FolderUIData::Of(&folder).SetWasRoChangesNotifShown(true);
  EXPECT_TRUE(TakeStateSaveRequest());
  EXPECT_TRUE(FolderUIData::Of(&folder).GetWasRoChangesNotifShown());
  EXPECT_EQ(folder.GetUIData().get_int("wasRoChangesNotifShown"), 1);
}

}  // namespace
