// The interface's files as a web client names them: any relative path
// against a folder on disk (files, a folder, links out of the root and
// inside it, a link to the root's parent, a pipe, and a file beside the
// root that must never be served) and against an archive. From the folder
// exactly its regular files are served, each by its own path (leading
// slashes aside) and with its bytes, and nothing else; from the archive
// only its entries' bytes.
// fuzz-max-len: 1024
// fuzz-runs: 40000
//
// First byte: bit 0 the archive, else the folder. The rest is the path as
// the request names it (cut at its first NUL, as a C string is).
#include <minizip/zip.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "foundation/templates.h"
#include "http/HtmlUIStorage.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// The regular files below the root, by relative path.
const std::map<std::string, std::string> kFiles = {
    {"index.html", "<html>index</html>"}, {"js/app.js", "app();"}, {"js/.hidden", "hidden"}, {"empty", ""},
    {"dir/deep/page.css", "body{}"},
};
const char kOutside[] = "never served";

// The archive's entries (a directory entry among them).
const std::map<std::string, std::string> kEntries = {
    {"index.html", "<html>zip</html>"},
    {"js/app.js", "zip();"},
    {"../up.txt", "up"},
    {"dir/", ""},
};

void put(const std::string& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  CHECK(f);
  CHECK(fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size());
  fclose(f);
}

struct Places {
  std::string root;
  std::string archive;
};

const Places& places() {
  static const Places p = [] {
    Places out;
    const std::string scratch = fuzz::scratch_directory("html_ui_storage");
    out.root = scratch + "/ui";
    for (const char* dir : {"/ui", "/ui/js", "/ui/dir", "/ui/dir/deep"})
      CHECK(mkdir((scratch + dir).c_str(), 0700) == 0);
    for (const auto& [path, bytes] : kFiles) put(out.root + "/" + path, bytes);
    put(scratch + "/outside.txt", kOutside);
    CHECK(symlink("../outside.txt", (out.root + "/link_out").c_str()) == 0);
    CHECK(symlink("index.html", (out.root + "/link_in").c_str()) == 0);
    CHECK(symlink("..", (out.root + "/up").c_str()) == 0);
    CHECK(symlink("../dir", (out.root + "/js/dir_link").c_str()) == 0);
    CHECK(mkfifo((out.root + "/pipe").c_str(), 0600) == 0);

    out.archive = scratch + "/ui.zip";
    zipFile z = zipOpen64(out.archive.c_str(), APPEND_STATUS_CREATE);
    CHECK(z);
    int method = 0;
    for (const auto& [name, bytes] : kEntries) {
      zip_fileinfo info = {};
      CHECK(zipOpenNewFileInZip(z, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, method, method ? 9 : 0) ==
            ZIP_OK);
      CHECK(zipWriteInFileInZip(z, bytes.data(), static_cast<unsigned>(bytes.size())) == ZIP_OK);
      CHECK(zipCloseFileInZip(z) == ZIP_OK);
      method = method ? 0 : Z_DEFLATED;
    }
    CHECK(zipClose(z, nullptr) == ZIP_OK);
    return out;
  }();
  return p;
}

std::string text_of(const Vector<uint8_t>& v) {
  return v.size() ? std::string(reinterpret_cast<const char*>(v.begin()), static_cast<size_t>(v.size())) : "";
}

// What the storage serves for `path` now: 0 and the bytes, or an error.
int get(const char* path, std::string* bytes) {
  Vector<uint8_t> out;
  int err = HtmlUIStorage::GetInstance().GetFile(path, &out);
  if (err) CHECK(out.size() == 0);
  *bytes = text_of(out);
  return err;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Places& p = places();
  HtmlUIStorage& storage = HtmlUIStorage::GetInstance();
  fuzz::Input in(data, size);
  const bool archive = in.byte() & 1;
  const std::string raw = in.rest();
  const std::string path(raw.c_str());  // as a C string
  std::string got;

  if (archive) {
    storage.LoadArchive(p.archive.c_str());
    // Every entry is there by its name.
    for (const auto& [name, bytes] : kEntries) {
      if (name.back() == '/') continue;
      CHECK(get(name.c_str(), &got) == 0 && got == bytes);
    }
    if (get(path.c_str(), &got) != 0) return 0;
    // One leading slash is not part of the name.
    const std::string name = path.compare(0, 1, "/") == 0 ? path.substr(1) : path;
    auto it = kEntries.find(name);
    CHECK(it != kEntries.end() && got == it->second);
    return 0;
  }

  storage.SetRootPath(p.root.c_str());
  const int err = get(path.c_str(), &got);
  CHECK(got.find(kOutside) == std::string::npos);
  size_t start = 0;
  while (start < path.size() && path[start] == '/') start++;
  auto it = kFiles.find(path.substr(start));
  if (it == kFiles.end()) {
    CHECK(err != 0);
  } else {
    CHECK(err == 0 && got == it->second);
  }
  return 0;
}
