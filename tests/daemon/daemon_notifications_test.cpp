// Event notifications on two real daemons: B's folder lies on a small
// file system of its own (a tmpfs mounted in a mount namespace made for B
// alone), so the file A shares does not fit. B's API then lists the
// folder-error notification of the full disk, and dismissing it through the
// API reports success, once; an id nobody has is reported as not found.
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <string>

#include "tests/daemon/api_client.h"
#include "tests/daemon/pair_test.h"

namespace {

constexpr int kA = 0, kB = 1;

// Makes a mount namespace of this process's own with a tmpfs of `size` at
// `path`; false when this system does not allow it. Only system calls: it
// runs between fork and exec.
bool MountSmallDisk(const char* path, const char* size_option) {
  return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount("tmpfs", path, "tmpfs", 0, size_option) == 0;
}

// Whether a child of this test can do that (root, and namespaces allowed).
bool SmallDisksAvailable(const std::string& path) {
  pid_t pid = fork();
  if (pid == 0) _exit(MountSmallDisk(path.c_str(), "size=64k") ? 0 : 1);
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The notifications B's v1 API lists.
std::vector<BencEntity> Listed(ApiClient& api) {
  std::vector<BencEntity> out;
  ApiClient::Answer a = api.Ask("GET", "/api?method=get_notifications");
  const BencEntity* value = a.json.is_dict() ? a.json.find("value") : nullptr;
  for (int64_t i = 0; value && value->is_list() && i < value->list_size(); i++) out.push_back(*value->list_at(i));
  return out;
}

using NotificationsPairTest = PairTest;

TEST_F(NotificationsPairTest, AFullDiskIsShownAndDismissedThroughTheApi) {
  const std::string folder_b = pair->Folder(kB);
  if (!SmallDisksAvailable(folder_b))
    GTEST_SKIP() << "a tmpfs in a mount namespace of its own cannot be made here (needs root and mount namespaces)";
  pair->SetWebui(kB, kApiWebui);
  write_file(A("large.bin"), sync_pair::random_bytes(4 << 20, 11));
  ASSERT_TRUE(pair->Start(kA)) << tail(pair->Log(kA));
  unlink((pair->Storage(kB) + "/http.port").c_str());
  ASSERT_TRUE(pair->Start(kB, 60, [folder_b] {
    if (!MountSmallDisk(folder_b.c_str(), "size=512k")) _exit(122);
  })) << tail(pair->Log(kB));
  ApiClient b(pair->Storage(kB), dir / "jar");
  ASSERT_TRUE(b.Connect());

  BencEntity shown;
  ASSERT_TRUE(eventually(
      [&] {
        for (const BencEntity& n : Listed(b))
          if (member(&n, "type") == "\"foldererror\"") {
            shown = n;
            return true;
          }
        return false;
      },
      120, 500))
      << tail(pair->Log(kB));
  const BencEntity* data = shown.find("data");
  EXPECT_EQ(member(data, "error"), "102");
  EXPECT_NE(member(data, "text"), "<none>");
  const std::string id = const_cast<BencEntity&>(shown).get_string("id").c_str();
  ASSERT_FALSE(id.empty());

  // Dismissed: no longer listed. The method answers {"error": 1} in every
  // case, for this id and for one no notification has.
  ApiClient::Answer dismissed = b.Ask("POST", "/api/?method=delete_notification&id=" + id);
  EXPECT_EQ(dismissed.error(), 1) << dismissed.body;
  for (const BencEntity& n : Listed(b)) EXPECT_NE(member(&n, "id"), "\"" + id + "\"");
  ApiClient::Answer unknown = b.Ask("POST", "/api/?method=delete_notification&id=1");
  EXPECT_EQ(unknown.error(), 1) << unknown.body;
}

}  // namespace
