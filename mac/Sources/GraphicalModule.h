// The graphical run lives in a module of its own, "qvsync-gtk.so" beside the
// executable, with the toolkit's libraries (GTK, WebKitGTK, the indicator,
// libnotify) as its dependencies: the process loads it only when it starts
// a run with a window, so a run without one never maps those libraries.
// The module takes every symbol of the layers below from the executable,
// so that there is one copy of each of their globals.
#pragma once

#include <string>

// What the module gives the process entry: the calls of its run.
struct GraphicalRunEntry {
  // kGraphicalRunEntryVersion of the module's build: a module of another
  // build is refused.
  int version;
  // Opens the display on the calling thread; false when none opens.
  bool (*open_display)();
  // Runs the application after open_display: the exit status.
  int (*run)(int argc, const char* const* argv);
};
constexpr int kGraphicalRunEntryVersion = 1;

// The module's file name, looked for in the executable's folder.
constexpr char kGraphicalModuleName[] = "qvsync-gtk.so";
// The name of the module's one exported function, returning its entry.
constexpr char kGraphicalRunEntrySymbol[] = "qvsync_graphical_run_entry";
extern "C" {
typedef const GraphicalRunEntry* (*GraphicalRunEntryFunction)();
}

// Loads the module (once; it stays loaded for the life of the process) and
// returns its entry; null, with the reason in `error`, when it is missing,
// does not load or gives no entry of this build.
const GraphicalRunEntry* LoadGraphicalRun(std::string* error);
