// The desktop window's "qvsyncui" requests: which interface file a URI names
// (nothing outside the interface's files is ever named), the content types,
// and the answers from a folder of interface files.
#include "http/UiSchemeRequest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "http/HtmlUIStorage.h"
#include "tests/common/file_io.h"
#include "tests/common/temp_dir.h"

namespace {

// Each URI is checked for whether UiSchemeRelativePath accepts it and which path under the
// interface root it gives; the scheme compares without case, the host must be exactly "sync", and
// the path ends at the first "?" or "#", so "app.js#x?y" gives "app.js".
TEST(UiSchemeRequest, PathsOfUris) {
  struct Case {
    const char* uri;
    // A null entry means the URI is refused and the out-parameter must come back empty.
    const char* relative;  // null: refused
  } cases[] = {
      {"qvsyncui://sync/index.html", "index.html"},
      {"QVSYNCUI://sync/index.html", "index.html"},
      {"qvsyncui://sync/css/a%20b.css", "css/a b.css"},
      {"qvsyncui://sync//./index.html", "index.html"},
      {"qvsyncui://sync/index.html?route=error/400#top", "index.html"},
      {"qvsyncui://sync/app.js#x?y", "app.js"},
      {"qvsyncui://sync/../x", nullptr},
      {"qvsyncui://sync/a/../../x", nullptr},
      {"qvsyncui://sync/..%2Fx", nullptr},
      {"qvsyncui://sync/%2e%2e/x", nullptr},
      {"qvsyncui://sync/a%00.html", nullptr},
      {"qvsyncui://sync/", nullptr},
      {"qvsyncui://sync", nullptr},
      {"qvsyncui://other/index.html", nullptr},
      {"qvsyncui://syncx/index.html", nullptr},
      {"qvsyncui:index.html", nullptr},
      {"file:///etc/passwd", nullptr},
      {"http://sync/index.html", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    // Seeded with "stale" so that the check below shows the function empties the output on refusal
    // instead of leaving it untouched.
    qstring relative("stale");
    bool ok = UiSchemeRelativePath(c.uri, &relative);
    EXPECT_EQ(ok, c.relative != nullptr) << c.uri;
    EXPECT_EQ(std::string(relative.c_str()), c.relative ? c.relative : "") << c.uri;
  }
}

// Only the exact lower-case suffixes listed map to their own types; an unknown, missing, compound
// or upper-case suffix falls back to "text/html".
TEST(UiSchemeRequest, ContentTypesBySuffix) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"index.html", "text/html"},
      {"app.js", "application/javascript"},
      {"style.css", "text/css"},
      {"a.png", "image/png"},
      {"a.gif", "image/gif"},
      {"a.jpg", "image/jpg"},
      {"a.jpeg", "image/jpeg"},
      {"a.bmp", "image/bmp"},
      {"config.json", "application/json"},
      {"a.svg", "image/svg+xml"},
      {"font.woff2", "text/html"},
      {"noextension", "text/html"},
      {"a.js.map", "text/html"},
      {"A.PNG", "text/html"},
  };
  for (const auto& c : cases) EXPECT_STREQ(UiSchemeContentType(c.path), c.type) << c.path;
}

// A real folder is laid out, with one file outside the root and a symbolic link inside pointing at
// it, so the cases show that only regular files under the root are served: a directory, a ".."
// path and the link all give 404.
TEST(UiSchemeRequest, AnswersFromTheInterfaceFolder) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::string root = dir / "ui";
  ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((root + "/img").c_str(), 0700), 0);
  write_file(root + "/index.html", "<p>page</p>");
  // The bytes hold a NUL, so the length 6 is given to keep the whole content.
  write_file(root + "/img/logo.png", std::string("\x89PNG\0\x01", 6));
  // An empty file still answers 200 with an empty body, unlike a missing one.
  write_file(root + "/empty.css", "");
  write_file(dir / "secret.txt", "outside");
  ASSERT_EQ(symlink((dir / "secret.txt").c_str(), (root + "/link.html").c_str()), 0);

  HtmlUIStorage storage;
  storage.SetRootPath(root.c_str());
  struct Case {
    const char* uri;
    int status;
    const char* type;
    std::string body;
  } cases[] = {
      {"qvsyncui://sync/index.html", 200, "text/html", "<p>page</p>"},
      {"qvsyncui://sync/img/logo.png?v=2", 200, "image/png", std::string("\x89PNG\0\x01", 6)},
      {"qvsyncui://sync/empty.css", 200, "text/css", ""},
      {"qvsyncui://sync/missing.js", 404, nullptr, ""},
      {"qvsyncui://sync/img", 404, nullptr, ""},
      {"qvsyncui://sync/../secret.txt", 404, nullptr, ""},
      {"qvsyncui://sync/..%2Fsecret.txt", 404, nullptr, ""},
      {"qvsyncui://sync/link.html", 404, nullptr, ""},
      {"qvsyncui://other/index.html", 404, nullptr, ""},
  };
  for (const auto& c : cases) {
    UiSchemeAnswer answer;
    AnswerUiSchemeRequest(storage, c.uri, &answer);
    EXPECT_EQ(answer.status, c.status) << c.uri;
    // Refused answers are checked only for their status and empty body, not for a content type.
    if (c.type) {
      EXPECT_STREQ(answer.content_type, c.type) << c.uri;
    }
    // The body is compared byte by byte, so the NUL in the picture's content counts too.
    EXPECT_EQ(std::string(answer.body.begin(), answer.body.end()), c.body) << c.uri;
  }
}

}  // namespace
