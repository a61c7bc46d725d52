// Whole-file reading, the byte form of the file guard, the check that finds
// damage and keeps a copy of it, and the codes of loading one candidate.
#include "foundation/FileGuard.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/codecs.h"
#include "foundation/hashes.h"
#include "tests/common/file_io.h"
#include "tests/common/temp_dir.h"

namespace {

using namespace std::string_literals;

// Tells a missing file from an empty one.
std::string Read(const std::string& path) { return read_file(path, "<missing>"); }

// The 40 hex digits of the SHA-1 of `s`, as stored after the guard key.
std::string Sha1Hex(const std::string& s) {
  SHA1Hasher sha;
  sha.update(s.data(), s.size());
  return hex_encode(sha.finish(), 20).c_str();
}

// Names in `dir` of the form "<base>.<digits>.bad".
std::vector<std::string> BadCopies(const TempDir& dir, const std::string& base) {
  std::vector<std::string> found;
  std::string prefix = base + ".";
  // Lists the directory first, then keeps the names with the prefix, a non-empty all-digit middle
  // and the ".bad" suffix; for example "f..bad" and "f.1a.bad" are skipped.
  for (const auto& name : [&] {
         std::vector<std::string> names;
         if (DIR* d = opendir(dir.path().c_str())) {
           while (struct dirent* e = readdir(d)) names.push_back(e->d_name);
           closedir(d);
         }
         return names;
       }()) {
    if (name.size() > prefix.size() + 4 && name.compare(0, prefix.size(), prefix) == 0 &&
        name.compare(name.size() - 4, 4, ".bad") == 0) {
      std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - 4);
      if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos) found.push_back(name);
    }
  }
  return found;
}

// Returns "<null>" when read_guarded_file gives no buffer, so a failed read can be told apart from
// empty content.
std::string ReadGuarded(const std::string& path, int* status) {
  size_t length = 0;
  char* data = read_guarded_file(path.c_str(), &length, status, 0);
  if (!data) return "<null>";
  std::string s(data, length);
  free(data);
  return s;
}

// Only content starting with 'd' gets a guard: "d10:.fileguard40:", the digest of the whole
// content, then the content without its leading 'd'; lists, integers and empty content are written
// as given. Every case reads back as the original with GUARD_OK.
TEST(FileGuard, WrittenForm) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  struct Case {
    std::string data;
    std::string written;  // empty: the guarded form of `data`
  };
  const Case cases[] = {
      {"d3:fooi1ee", ""},
      {"de", ""},
      {"d3:bin3:\0\xff\n"
       "e"s,
       ""},
      {"le", "le"},
      {"i5e", "i5e"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    std::string path = dir / "f";
    ASSERT_TRUE(write_guarded_content(path.c_str(), c.data.data(), c.data.size()));
    std::string expect = c.written;
    if (!c.data.empty() && c.data[0] == 'd') expect = "d10:.fileguard40:" + Sha1Hex(c.data) + c.data.substr(1);
    EXPECT_EQ(Read(path), expect);
    int status = -1;
    EXPECT_EQ(ReadGuarded(path, &status), c.data);
    EXPECT_EQ(status, GUARD_OK);
  }
  // The figure state files are known by: 17 + 40 + 9 bytes.
  std::string path = dir / "foo";
  // 17 bytes of key prefix, 40 digest digits and the 9 bytes of "3:fooi1ee" left after the 'd' is
  // dropped make 66.
  ASSERT_TRUE(write_guarded_content(path.c_str(), "d3:fooi1ee", 10));
  std::string written = Read(path);
  EXPECT_EQ(written.size(), 66u);
  EXPECT_EQ(written.substr(0, 17), "d10:.fileguard40:");
  // Only the owner may read a state file.
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // None of the group or other permission bits may be set.
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

// The older key spelling "file_guard" is accepted as well, and no .bad copy is made.
TEST(FileGuard, OldKeySpellingReadsTheSame) {
  TempDir dir;
  std::string data = "d1:ai1ee";
  std::string path = dir / "f";
  write_file(path, "d10:file_guard40:" + Sha1Hex(data) + data.substr(1));
  int status = -1;
  EXPECT_EQ(ReadGuarded(path, &status), data);
  EXPECT_EQ(status, GUARD_OK);
  EXPECT_TRUE(BadCopies(dir, "f").empty());
}

TEST(FileGuard, DamageIsReportedAndACopyKept) {
  TempDir dir;
  std::string data = "d4:name5:alice4:sizei42ee";
  std::string guarded = "d10:.fileguard40:" + Sha1Hex(data) + data.substr(1);
  struct Case {
    const char* what;
    std::string bytes;
    std::string returned;
  };
  // Bytes 17 to 56 hold the digest and the content starts at 57, so 60 is a content byte, 20 is a
  // digest digit and 17 is the first digit.
  std::string flipped = guarded;
  flipped[60] ^= 0x01;  // a content byte
  std::string bad_digits = guarded;
  bad_digits[20] = 'G';  // not hexadecimal
  std::string wrong_digest = guarded;
  wrong_digest[17] = wrong_digest[17] == '0' ? '1' : '0';
  // On a mismatch the result is 'd' plus the bytes after the digest, which for a wrong digest
  // digit is the original data; a non-hex digest gives back the whole file. Every case reports
  // GUARD_MISMATCH, leaves the file in place and makes one .bad copy holding its bytes.
  const Case cases[] = {
      {"content byte", flipped, "d" + flipped.substr(57)},
      {"digest digit", wrong_digest, data},
      {"not hexadecimal", bad_digits, bad_digits},
      {"cut short", guarded.substr(0, guarded.size() - 3), "d" + guarded.substr(57, guarded.size() - 60)},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = "state" + std::to_string(n++);
    write_file(dir / name, c.bytes);
    int status = -1;
    EXPECT_EQ(ReadGuarded(dir / name, &status), c.returned);
    EXPECT_EQ(status, GUARD_MISMATCH);
    std::vector<std::string> copies = BadCopies(dir, name);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(Read(dir / copies[0]), c.bytes);
    EXPECT_EQ(Read(dir / name), c.bytes);
  }
}

// Anything without a complete guard is returned exactly as read with GUARD_OK, and no .bad copy is
// made.
TEST(FileGuard, ContentWithoutAGuardIsUnaffected) {
  TempDir dir;
  const std::string cases[] = {
      "d3:fooi1ee",                                // a dictionary written without a guard
      "d10:.fileguard40:" + std::string(39, 'A'),  // 56 bytes: too short to hold one
      "le",
      "not bencode at all",
      "",
  };
  for (const std::string& data : cases) {
    SCOPED_TRACE(data);
    write_file(dir / "f", data);
    int status = -1;
    EXPECT_EQ(ReadGuarded(dir / "f", &status), data);
    EXPECT_EQ(status, GUARD_OK);
  }
  EXPECT_TRUE(BadCopies(dir, "f").empty());
}

// load_file returns a copy ending in NUL; a limit equal to the size passes, while one byte less
// fails with ENOMEM. Each failure returns null, sets the length to 0 and leaves its cause in
// errno.
TEST(FileGuard, LoadFileLimitsAndFailures) {
  TempDir dir;
  write_file(dir / "f", "0123456789");
  size_t length = 99;
  char* data = load_file((dir / "f").c_str(), &length, 0);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(length, 10u);
  EXPECT_EQ(data[10], '\0');
  free(data);
  data = load_file((dir / "f").c_str(), &length, 10);
  EXPECT_NE(data, nullptr);
  free(data);

  struct Case {
    std::string path;
    size_t max;
    int error;
  };
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
  const Case cases[] = {{dir / "f", 9, ENOMEM}, {dir / "none", 0, ENOENT}, {dir / "d", 0, EISDIR}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    length = 99;
    EXPECT_EQ(load_file(c.path.c_str(), &length, c.max), nullptr);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(errno, c.error);
  }
}

// Records each callback call and the bytes it was given; `accept` is what the callback returns.
struct Seen {
  bool accept = true;
  int calls = 0;
  std::string data;
};

bool Remember(const void* data, size_t length, void* context) {
  Seen* seen = static_cast<Seen*>(context);
  seen->calls++;
  seen->data.assign(static_cast<const char*>(data), length);
  return seen->accept;
}

// The damaged copy has its "7" changed to "8" after writing, so the digest no longer matches. In
// these cases the callback runs for a readable regular file whose guard matches, or one that
// mismatches when accept_mismatch is set; a directory and a symbolic link give LOAD_NO_FILE, as a
// missing path does.
TEST(FileGuard, CodesOfOneCandidate) {
  TempDir dir;
  std::string data = "d1:xi7ee";
  ASSERT_TRUE(write_guarded_content((dir / "good").c_str(), data.data(), data.size()));
  std::string damaged = Read(dir / "good");
  damaged[damaged.size() - 3] = '8';
  write_file(dir / "damaged", damaged);
  ASSERT_EQ(mkdir((dir / "folder").c_str(), 0755), 0);
  ASSERT_EQ(symlink("good", (dir / "link").c_str()), 0);

  struct Case {
    const char* name;
    bool accept;
    bool accept_mismatch;
    int code;
    int calls;
  };
  const Case cases[] = {
      {"good", true, false, LOAD_OK, 1},
      {"good", false, false, LOAD_REFUSED, 1},
      {"damaged", true, false, LOAD_GUARD_MISMATCH, 0},
      {"damaged", true, true, LOAD_OK, 1},
      {"missing", true, false, LOAD_NO_FILE, 0},
      {"folder", true, false, LOAD_NO_FILE, 0},
      {"link", true, false, LOAD_NO_FILE, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.accept ? "" : " refused"));
    Seen seen;
    seen.accept = c.accept;
    EXPECT_EQ(try_load_file((dir / c.name).c_str(), Remember, &seen, c.accept_mismatch), c.code);
    EXPECT_EQ(seen.calls, c.calls);
    if (c.calls && std::string(c.name) == "good") {
      EXPECT_EQ(seen.data, data);
    }
  }
  // Refused once, the damaged file was copied aside once.
  EXPECT_EQ(BadCopies(dir, "damaged").size(), 1u);
}

// When the test runs as root, the child first switches to gid and uid 65534 and exits with 100 if
// it cannot; it exits with 0 only if try_load_file returned LOAD_UNREADABLE without calling back,
// and the parent checks that exit status.
TEST(FileGuard, UnreadableCandidate) {
  TempDir dir;
  // Mode 0755 lets other users search the directory, so the failure comes from the file itself.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  std::string path = dir / "secret";
  ASSERT_TRUE(write_guarded_content(path.c_str(), "le", 2));  // 0600, owned by us
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(100);
    Seen seen;
    int code = try_load_file(path.c_str(), Remember, &seen);
    _exit(code == LOAD_UNREADABLE && seen.calls == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// close_file closes the descriptor and sets the handle to -1, so F_GETFD then fails on the old
// number; a second call with -1 leaves the handle at -1.
TEST(FileGuard, CloseFile) {
  int fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  int handle = fd;
  close_file(&handle);
  EXPECT_EQ(handle, -1);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  close_file(&handle);
  EXPECT_EQ(handle, -1);
}

}  // namespace
