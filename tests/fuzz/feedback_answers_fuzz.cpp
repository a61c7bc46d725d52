// The feedback sender meets whatever the upload server answers: any status,
// failure code and error text, for a list of packs, reports, log archives
// and files gone missing. The input chooses the files, then one answer per
// request. Whatever the answers, the files go out last first, each once,
// with the last-file flag on the last only; the upload stops at the first
// answer other than 200 or 302; every pack or report tried is deleted and
// every log archive kept, and the files not tried stay on disk.
// fuzz-max-len: 4096
// fuzz-runs: 10000
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "net/ParsedURL.h"
#include "reports/FeedbackSender.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::string param(const char* url, const char* name) {
  ParsedURL parsed(url);
  qstring value;
  CHECK(parsed.valid && parsed.get_param(name, &value, true));
  return value.c_str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const std::string dir = fuzz::scratch_directory("feedback_answers");
  static const char* const kEndings[] = {".fbc", ".report", ".zip", ".zip"};

  FeedbackSender sender("http://127.0.0.1:9/feedback2.php", "t", 42);
  struct Made {
    std::string path, name;
    bool present, temporary;
  };
  std::vector<Made> made;
  const size_t count = 1 + in.byte() % 6;
  for (size_t i = 0; i < count; i++) {
    const int kind = in.byte() % 4;
    Made m;
    m.name = std::to_string(i) + kEndings[kind];
    m.path = dir + "/" + m.name;
    m.present = kind != 3;  // the fourth kind names a file that is gone
    m.temporary = kind < 2;
    if (m.present) {
      FILE* f = fopen(m.path.c_str(), "wb");
      CHECK(f);
      fputs(m.name.c_str(), f);
      fclose(f);
    }
    sender.AddFile(m.path.c_str(), m.name.c_str());
    made.push_back(m);
  }
  std::vector<std::string> names;
  bool stopped = false;
  const bool all_taken = sender.Upload([&](const char* url, Vector<uint8_t>& body) {
    CHECK(!stopped);
    const std::string name = param(url, "file_name");
    names.push_back(name);
    CHECK(std::string(reinterpret_cast<const char*>(body.begin()), static_cast<size_t>(body.size())) == name);
    CHECK(param(url, "reportid") == "42");
    CHECK(param(url, "token") == "t");
    FeedbackSender::Answer answer;
    answer.status = static_cast<int>(in.u16() % 700);
    answer.code = static_cast<int8_t>(in.byte());
    answer.error = in.piece().c_str();
    stopped = answer.status != 200 && answer.status != 302;
    // The flag marks the first file of the list, which goes last.
    CHECK((param(url, "last_query") == "1") == (name == made.front().name));
    return answer;
  });

  // Last first, each present file once, the missing ones skipped.
  size_t at = 0;
  size_t last_tried = made.size();
  for (size_t i = made.size(); i-- > 0;) {
    const Made& m = made[i];
    const bool tried = at < names.size() && names[at] == m.name;
    if (tried) {
      at++;
      last_tried = i;
    }
    if (!m.present) {
      CHECK(!tried);
      continue;
    }
    // A file tried is gone when it is a pack or a report; one not tried
    // is left only by a stop and stays.
    if (tried)
      CHECK(exists(m.path) == !m.temporary);
    else
      CHECK(stopped && exists(m.path));
  }
  CHECK(at == names.size());
  CHECK(all_taken == !stopped);
  // The sender keeps the list of the files it has not tried.
  CHECK(sender.files().size() == (all_taken ? 0 : last_tried));
  fuzz::remove_tree(dir);
  mkdir(dir.c_str(), 0700);
  return 0;
}
