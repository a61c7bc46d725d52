// The shell's language archive ("qvsync.lng") ships beside the executable,
// where anyone packaging the program may replace it, and its texts are used
// as formats: loading must stay inside the data, and every text the shell
// then hands out for an English line asks for the same format arguments as
// that line.
// The input: a first byte choosing the form, then either the archive's raw
// bytes (even) or entries "name\0text\0..." written into an archive (odd).
// fuzz-max-len: 65536
// fuzz-runs: 4000
#include <minizip/zip.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/LocalizedFormat.h"
#include "foundation/ZipArchive.h"
#include "shell/Localizer.h"
#include "shell/LocalizerText.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

std::string archive_path() {
  static std::string path;
  if (path.empty()) {
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    char tmpl[256];
    snprintf(tmpl, sizeof tmpl, "%s/qvfuzz-shell-lng-XXXXXX", base);
    if (!mkdtemp(tmpl)) abort();
    path = std::string(tmpl) + "/qvsync.lng";
  }
  return path;
}

void write_raw(const std::string& path, const std::string& bytes) {
  if (FILE* f = fopen(path.c_str(), "wb")) {
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
  }
}

void write_entries(const std::string& path, const std::string& spec) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= spec.size()) {
    size_t end = spec.find('\0', start);
    if (end == std::string::npos) end = spec.size();
    parts.push_back(spec.substr(start, end - start));
    start = end + 1;
  }
  zipFile z = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  if (!z) return;
  for (size_t i = 0; i + 1 < parts.size(); i += 2) {
    zip_fileinfo info = {};
    if (zipOpenNewFileInZip(z, parts[i].c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 1) != ZIP_OK)
      continue;
    zipWriteInFileInZip(z, parts[i + 1].data(), static_cast<unsigned>(parts[i + 1].size()));
    zipCloseFileInZip(z);
  }
  zipClose(z, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string path = archive_path();
  unlink(path.c_str());
  std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0)
    write_raw(path, rest);
  else
    write_entries(path, rest);

  // The English lines, read the way the shell reads them.
  std::vector<std::string> english;
  {
    ZipArchive zip;
    std::shared_ptr<FileData> file = FileData::load_regular(path.c_str());
    if (!file->error()) zip.open(file);
    Vector<uint8_t> bytes;
    if (zip.is_open() && zip.read_file("english.txt", &bytes))
      for (const std::string& line :
           SplitLines(std::string(reinterpret_cast<const char*>(bytes.begin()), static_cast<size_t>(bytes.count))))
        english.push_back(UnescapeLine(line));
  }

  Localizer& l = Localizer::Instance();
  const int32_t choices[] = {PackLanguageCode("de"), PackLanguageCode("ptBR"), -1};
  for (int32_t language : choices) {
    l.Load(path, language, "zh-Hant-TW");
    for (const std::string& e : english) {
      // A line with a NUL is looked up by what comes before it.
      const std::string key(e.c_str());
      const char* t = l.Translate(key.c_str());
      CHECK(t != nullptr);
      CHECK(format_conversions(ReplaceSpecialNames(key).c_str()) == format_conversions(t));
    }
    CHECK(!l.LangCode().empty());
  }
  return 0;
}
