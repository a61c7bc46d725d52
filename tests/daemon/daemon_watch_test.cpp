// The file watcher of a real daemon after a folder moves: changes made in the
// moved folder's subfolders, at once and later, reach the peer without
// waiting for the periodic rescan (600 s), also when the folder has a sibling
// named like it plus a character that sorts before "/" ("Photos 2024"). The
// time from the later edits to the peer is printed for the folder with such
// a sibling and for one without.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "tests/common/file_io.h"
#include "tests/daemon/daemon_support.h"
#include "tests/daemon/pair_test.h"

namespace {

constexpr int kA = 0, kB = 1;
// A bound on each step, well below the periodic rescan; not a speed target.
constexpr int kStepSeconds = 180;

class DaemonWatchTest : public PairTest {};

TEST_F(DaemonWatchTest, ChangesInAMovedFoldersSubfoldersReachThePeerBesideALikeNamedSibling) {
  ASSERT_TRUE(pair->Start(kA));
  ASSERT_TRUE(pair->Start(kB));
  struct Case {
    const char* what;
    std::string folder, sibling, moved;
  } cases[] = {
      {"beside a like-named sibling", "Photos", "Photos 2024", "Albums"},
      {"without one", "Music", "", "Songs"},
  };
  for (const Case& k : cases) {
    for (const std::string& d : {k.folder, k.folder + "/sub", k.folder + "/sub/deep"})
      ASSERT_EQ(mkdir(A(d).c_str(), 0755), 0) << d;
    write_file(A(k.folder + "/sub/edited.txt"), "first\n");
    write_file(A(k.folder + "/sub/deep/gone.txt"), "to be deleted\n");
    if (k.sibling.empty()) continue;
    ASSERT_EQ(mkdir(A(k.sibling).c_str(), 0755), 0);
    write_file(A(k.sibling + "/other.txt"), "the sibling's\n");
  }
  ExpectConverged("made on A");

  // Moved, then changed inside at once: an edit, a new file, a deletion.
  for (const Case& k : cases) {
    ASSERT_EQ(rename(A(k.folder).c_str(), A(k.moved).c_str()), 0);
    write_file(A(k.moved + "/sub/edited.txt"), "second, right after the move\n");
    write_file(A(k.moved + "/sub/new.txt"), "made right after the move\n");
    ASSERT_EQ(unlink(A(k.moved + "/sub/deep/gone.txt").c_str()), 0);
  }
  ExpectConverged("moved and changed at once on A", kStepSeconds);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(read_file(B(k.moved + "/sub/edited.txt")), "second, right after the move\n");
    EXPECT_FALSE(file_exists(B(k.moved + "/sub/deep/gone.txt")));
  }

  // Changed again once the move is through; each case is timed from its
  // edits to the peer holding them.
  const auto start = std::chrono::steady_clock::now();
  for (const Case& k : cases) {
    write_file(A(k.moved + "/sub/edited.txt"), "third, later\n");
    write_file(A(k.moved + "/sub/deep/later.txt"), "made later\n");
  }
  double seen[2] = {-1, -1};
  const bool both = eventually(
      [&] {
        for (int i = 0; i < 2; i++) {
          if (seen[i] >= 0) continue;
          if (read_file(B(cases[i].moved + "/sub/edited.txt")) == "third, later\n" &&
              read_file(B(cases[i].moved + "/sub/deep/later.txt")) == "made later\n")
            seen[i] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
        return seen[0] >= 0 && seen[1] >= 0;
      },
      kStepSeconds);
  for (int i = 0; i < 2; i++) printf("later edits %s: on the peer after %.1f s\n", cases[i].what, seen[i]);
  fflush(stdout);
  ASSERT_TRUE(both) << "A:\n" << tail(pair->Log(kA));
  ExpectConverged("changed later on A");
}

}  // namespace
