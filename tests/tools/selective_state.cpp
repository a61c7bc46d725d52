// Sets a folder's stored selective mode in the state file of a daemon that
// is not running, as a later version of the folder would have saved it: the
// daemon then starts the folder selective (or not). The state file is read
// and written through the guarded writer, so a failed write leaves the old
// file in place.
//
//   selective_state <storage folder> <folder path> <0|1>
//                   exit code 0 when the folder was found and the file saved
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/GuardedFile.h"
#include "foundation/bencoding.h"

namespace {

int fail(const char* what) {
  fprintf(stderr, "selective_state: %s\n", what);
  return 1;
}

// The data parse as a bencoded value (the read back of a save).
bool parses(const void* data, size_t length, void*) {
  BencEntity scratch;
  return BencEntity::parse_file_callback(data, length, &scratch);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || (strcmp(argv[3], "0") != 0 && strcmp(argv[3], "1") != 0))
    return fail("usage: selective_state <storage folder> <folder path> <0|1>");
  const std::string state = std::string(argv[1]) + "/sync.dat";
  BencEntity dict;
  if (load_file_guarded(state.c_str(), BencEntity::parse_file_callback, &dict) != GUARDED_LOADED || !dict.is_dict())
    return fail("the state file could not be read intact");
  BencEntity* folders = dict.get_list("folders");
  if (!folders) return fail("the state file lists no folders");
  char* wanted = realpath(argv[2], nullptr);
  bool found = false;
  for (int64_t i = 0; i < folders->list_size(); i++) {
    BencEntity* folder = folders->list_get_dict(i);
    if (!folder) continue;
    const std::string path = folder->get_string("path").c_str();
    if (path != argv[2] && (!wanted || path != wanted)) continue;
    folder->erase("selective_sync");
    folder->set_int("selective_sync", atoi(argv[3]));
    found = true;
  }
  free(wanted);
  if (!found) return fail("no folder of that path");
  size_t length = 0;
  char* bytes = dict.serialize(&length);
  const bool saved = bytes && save_file_guarded(state.c_str(), bytes, length, parses, nullptr);
  free(bytes);
  return saved ? 0 : fail("the state file could not be saved");
}
