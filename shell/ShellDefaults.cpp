// The shell's remembered values in a guarded state file.
#include "shell/ShellDefaults.h"

#include <cstdlib>

#include "foundation/GuardedFile.h"
#include "foundation/qvlog.h"
#include "runtime/settings.h"

namespace {

// The check save_file_guarded applies to a written copy: every copy passes.
bool accept_any(const void*, size_t, void*) { return true; }

// A candidate is taken only when it is a dictionary.
bool read_dict(const void* data, size_t length, void* context) {
  BencEntity parsed;
  // A parse failure or a non-dictionary rejects the candidate and leaves context untouched.
  if (!BencEntity::parse_file_callback(data, length, &parsed) || !parsed.is_dict()) return false;
  *static_cast<BencEntity*>(context) = std::move(parsed);
  return true;
}

}  // namespace

// Starts as an empty dictionary, so the getters work before Load or after it fails.
ShellDefaults::ShellDefaults(const qstring& path) : path_(path) { dict_.init_dict(); }

bool ShellDefaults::Load() {
  BencEntity loaded;
  GuardedLoadReport report;
  int code = load_file_guarded(path_.c_str(), read_dict, &loaded, &report);
  // Both the main copy and a backup count as loaded.
  if (code == GUARDED_LOADED || code == GUARDED_LOADED_BACKUP) {
    dict_ = std::move(loaded);
    return true;
  }
  // On failure the values start empty. Unusable copies are kept aside and logged only when the
  // report counts some; otherwise Load just answers false without a message.
  dict_.init_dict();
  if (report.unusable > 0) {
    keep_unusable_candidates(report);
    log_error("%s: no copy could be read; the shell's values start afresh", path_.c_str());
  }
  return false;
}

bool ShellDefaults::Has(const char* key) const { return dict_.find(key) != nullptr; }

bool ShellDefaults::GetBool(const char* key, bool otherwise) const {
  const BencEntity* v = dict_.find(key);
  // A missing key or a non-integer value gives otherwise; any nonzero integer is true.
  return v && v->is_int() ? v->as_int64() != 0 : otherwise;
}

qstring ShellDefaults::GetText(const char* key) const {
  const BencEntity* v = dict_.find(key);
  // A missing key or a non-string value gives an empty text.
  return v && v->is_string() ? v->get_string_decoded() : qstring();
}

bool ShellDefaults::SetBool(const char* key, bool value) {
  dict_.erase(key);  // a set adds a key; the old value must go first
  dict_.set_int(key, value ? 1 : 0);
  return Save();
}

bool ShellDefaults::SetText(const char* key, const qstring& value) {
  dict_.erase(key);
  // Same erase-first order as SetBool; the explicit length stores the whole text even if it holds
  // NUL bytes.
  dict_.set_string(key, value.data(), static_cast<int64_t>(value.size()));
  return Save();
}

bool ShellDefaults::Remove(const char* key) {
  // Erasing a missing key still rewrites the file.
  dict_.erase(key);
  return Save();
}

bool ShellDefaults::Save() {
  size_t length = 0;
  char* bytes = dict_.serialize(&length);
  // Every setter rewrites the whole dictionary; a failed serialize also counts as not saved.
  bool saved = bytes && save_file_guarded(path_.c_str(), bytes, length, accept_any, nullptr);
  free(bytes);
  if (!saved) log_error("%s: the shell's values could not be saved", path_.c_str());
  return saved;
}

qstring ShellDefaultsPath() { return GetStorageFilePath("shell.dat"); }
