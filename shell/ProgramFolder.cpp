// The folder of the running executable (see ProgramFolder.h).
#include "shell/ProgramFolder.h"

#include "foundation/SysEnv.h"

std::string ProgramFolder() {
  char exe[4096];
  get_executable_path(nullptr, exe, sizeof exe);
  std::string folder(exe);
  size_t slash = folder.rfind('/');
  folder.resize(slash == std::string::npos ? 0 : slash + 1);
  return folder;
}
