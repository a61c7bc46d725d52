// A program on the two bottom layers alone (it links the foundation and the
// platform below it, nothing else): it saves a guarded state file and reads
// it back, hashes with Keccak-256 and writes a log line to a log file, so a
// call from either layer into a higher one shows up as a link error here.
//
//   foundation_probe <scratch folder>    (made when missing) exit code 0 when
//                                        every step worked
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/FileUtil.h"
#include "foundation/GuardedFile.h"
#include "foundation/codecs.h"
#include "foundation/hashes.h"
#include "foundation/qvlog.h"

namespace {

bool fail(const char* what) {
  fprintf(stderr, "foundation_probe: %s\n", what);
  return false;
}

bool same_bytes(const void* data, size_t length, void* context) {
  const std::string* want = static_cast<const std::string*>(context);
  return length == want->size() && memcmp(data, want->data(), length) == 0;
}

bool probe(const std::string& folder) {
  if (!create_directories((folder + "/").c_str())) return fail("the scratch folder cannot be made");
  std::string path = folder + "/probe.dat";
  std::string state = "d5:probei1ee";
  if (!save_file_guarded(path.c_str(), state.data(), state.size(), same_bytes, &state))
    return fail("the guarded save failed");
  if (load_file_guarded(path.c_str(), same_bytes, &state) != GUARDED_LOADED)
    return fail("the guarded file did not read back");

  Keccak256Hasher keccak;
  keccak.update("abc", 3);
  if (strcasecmp(hex_encode(keccak.finish(), Keccak256Hasher::kDigestSize).c_str(),
                 "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45") != 0)
    return fail("Keccak-256 of \"abc\" is wrong");

  unlink_path((folder + "/probe.log").c_str());
  if (!log_open(folder.c_str(), "probe.log")) return fail("the log file did not open");
  log_error("foundation probe: guarded file and Keccak-256 work");
  log_close();
  int64_t size = 0;
  if (!get_file_size((folder + "/probe.log").c_str(), &size) || size == 0)
    return fail("the log line did not reach the log file");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: foundation_probe <scratch folder>\n");
    return 2;
  }
  log_start();
  if (!probe(argv[1])) return 1;
  printf("foundation_probe: guarded file, Keccak-256 and log line: ok\n");
  return 0;
}
