// A shared module loaded at run time (dlopen): opened with every symbol
// bound at once, so that a module that cannot run fails here, with the
// loader's reason, instead of at its first call. A loaded module is never
// unloaded (the toolkit's libraries cannot be).
#pragma once

#include <string>

class LoadableModule {
 public:
  LoadableModule() = default;
  LoadableModule(const LoadableModule&) = delete;
  LoadableModule& operator=(const LoadableModule&) = delete;

  // Loads the module at `path` (an absolute path: no library search);
  // false with the loader's reason in `error`.
  bool Open(const std::string& path, std::string* error);
  // The address of the exported symbol `name`, or null (with the reason in
  // `error` when given).
  void* Symbol(const char* name, std::string* error = nullptr) const;
  bool loaded() const { return handle_ != nullptr; }

 private:
  void* handle_ = nullptr;
};
