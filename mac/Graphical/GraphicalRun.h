// The graphical run of the desktop: GTK on the process main thread, the core
// main on a thread of its own, and the tray, the shell's parts and the
// windows made once the core has loaded its settings. A quit (the menu,
// SIGTERM, SIGINT) asks the core for its orderly shutdown and the run ends
// when the core reports it has shut down. Built into the graphical module
// (see mac/Sources/GraphicalModule.h), which the process entry loads only
// for a run with a window.
#pragma once

// Opens the display on the calling thread (the one that will run the main
// loop); false when none opens.
bool OpenDisplay();
// Runs the application after OpenDisplay: the exit status (the core's code
// when its start failed or a second start handed its arguments over).
int RunGraphical(int argc, const char* const* argv);
