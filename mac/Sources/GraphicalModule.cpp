// Loading the graphical module (see GraphicalModule.h).
#include "mac/Sources/GraphicalModule.h"

#include "platform/LoadableModule.h"
#include "shell/ProgramFolder.h"

const GraphicalRunEntry* LoadGraphicalRun(std::string* error) {
  // Loaded once; a second call gives the same answer.
  static LoadableModule module;
  static const GraphicalRunEntry* entry = nullptr;
  static std::string failure;
  // Tried is set before anything is attempted, so a failed load is never retried: every later call
  // returns null and hands back the same stored failure text.
  static bool tried = false;
  if (!tried) {
    tried = true;
    const std::string path = ProgramFolder() + kGraphicalModuleName;
    std::string why;
    if (!module.Open(path, &why)) {
      failure = why;
    } else if (auto get = reinterpret_cast<GraphicalRunEntryFunction>(module.Symbol(kGraphicalRunEntrySymbol, &why));
               !get) {
      failure = path + ": " + why;
    } else if (const GraphicalRunEntry* given = get(); !given || given->version != kGraphicalRunEntryVersion) {
      failure = path + ": the module is of another build";
    } else {
      entry = given;
    }
  }
  if (!entry && error) *error = failure;
  return entry;
}
