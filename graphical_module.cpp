// qvsync-gtk.so: the graphical run's module. Its one exported function
// gives the process entry the run's calls (mac/Sources/GraphicalModule.h).
#include "mac/Graphical/GraphicalRun.h"
#include "mac/Sources/GraphicalModule.h"

extern "C" __attribute__((visibility("default"))) const GraphicalRunEntry* qvsync_graphical_run_entry() {
  static const GraphicalRunEntry entry = {kGraphicalRunEntryVersion, OpenDisplay, RunGraphical};
  return &entry;
}
