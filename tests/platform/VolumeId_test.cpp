// Volume identifiers found through a prepared mount table and UUID link folder.
#include "platform/VolumeId.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/common/temp_dir.h"

namespace {

// The ASSERT inside a void helper only returns from the helper, not from the calling test.
void Touch(const std::string& path) {
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
}

// Formats st_dev as "major:minor", the form of the third field of a mountinfo line, so the
// prepared lines name the device that holds the temporary folder.
std::string DeviceNumber(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  return std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
}

}  // namespace

TEST(VolumeId, FoundThroughTheMountSourceAndItsUuidLink) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_EQ(mkdir((dir / "dev").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir / "by-uuid").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir / "storage").c_str(), 0700), 0);
  Touch(dir / "dev/sdz1");
  Touch(dir / "dev/my disk");
  Touch(dir / "dev/other");
  // Link targets are relative to the by-uuid folder, and the link's name is the identifier
  // expected back. The dangling link checks that a link to a missing device is passed over.
  ASSERT_EQ(symlink("../dev/sdz1", (dir / "by-uuid/1111-AAAA").c_str()), 0);
  ASSERT_EQ(symlink("../dev/my disk", (dir / "by-uuid/3333-CCCC").c_str()), 0);
  ASSERT_EQ(symlink("../dev/other", (dir / "by-uuid/2222-BBBB").c_str()), 0);
  ASSERT_EQ(symlink("../dev/missing", (dir / "by-uuid/dangling").c_str()), 0);

  const std::string dev = DeviceNumber(dir / "storage");
  const std::string storage = dir / "storage";
  struct Case {
    const char* what;
    std::string path;
    std::string mountinfo;
    const char* uuid;
  };
  // Mountinfo fields run: mount id, parent id, major:minor, root, mount point, options, optional
  // fields, "-", file system type, source, super options. The expected result is the name of the
  // by-uuid link whose target is the source, or empty when none applies.
  const Case cases[] = {
      {"plain line", storage, "40 1 " + dev + " / /mnt rw - ext4 " + dir.path() + "/dev/sdz1 rw\n", "1111-AAAA"},
      {"optional fields before the separator", storage,
       "7 1 0:1 / / rw - tmpfs none rw\n40 1 " + dev + " / /mnt rw shared:1 master:2 - btrfs " + dir.path() +
           "/dev/sdz1 rw,subvol=/",
       "1111-AAAA"},
      {"escaped space in the source", storage,
       "40 1 " + dev + " / /mnt\\040x rw - ext4 " + dir.path() + "/dev/my\\040disk rw\n", "3333-CCCC"},
      {"no mount of that device", storage, "40 1 9999:9999 / /mnt rw - ext4 " + dir.path() + "/dev/sdz1 rw\n", ""},
      {"source that is not a path", storage, "40 1 " + dev + " / /mnt rw - tmpfs tmpfs rw\n", ""},
      {"source without a UUID link", storage, "40 1 " + dev + " / /mnt rw - ext4 /dev/nowhere rw\n", ""},
      {"missing path", dir / "nothing-here", "40 1 " + dev + " / /mnt rw - ext4 " + dir.path() + "/dev/sdz1 rw\n", ""},
      {"damaged line", storage, "40 1 " + dev + " / /mnt rw - ext4", ""},
  };
  // Both sides are compared as C strings, so "" stands for no identifier found.
  for (const Case& c : cases)
    EXPECT_STREQ(GetVolumeUUIDFrom(c.path.c_str(), c.mountinfo.c_str(), (dir / "by-uuid").c_str()).c_str(), c.uuid)
        << c.what;

  // Without the link folder nothing can be told.
  EXPECT_STREQ(GetVolumeUUIDFrom(storage.c_str(), cases[0].mountinfo.c_str(), (dir / "none").c_str()).c_str(), "");
}
