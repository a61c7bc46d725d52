// A shared module loaded at run time (see LoadableModule.h).
#include "platform/LoadableModule.h"

#include <dlfcn.h>

namespace {

std::string loader_error(const char* fallback) {
  const char* text = dlerror();
  return text ? text : fallback;
}

}  // namespace

bool LoadableModule::Open(const std::string& path, std::string* error) {
  if (handle_) return true;
  if (path.empty() || path[0] != '/') {
    if (error) *error = "not an absolute path: " + path;
    return false;
  }
  // Its own symbols stay out of the process's global scope: only what it
  // exports by name is reached, through Symbol.
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_ && error) *error = loader_error("the module could not be loaded");
  return handle_ != nullptr;
}

void* LoadableModule::Symbol(const char* name, std::string* error) const {
  if (!handle_) {
    if (error) *error = "the module is not loaded";
    return nullptr;
  }
  dlerror();
  void* address = dlsym(handle_, name);
  if (!address && error) *error = loader_error("no such symbol");
  return address;
}
