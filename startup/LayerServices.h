// The start-up wiring: every seam through which a lower layer calls a higher
// one (a function slot, a registered host, a transport's row) is set here and
// nowhere else in the product, and checked before the core starts, so that a
// seam left unset stops the start with its name instead of turning into a
// silent no-op.
#pragma once

#include <string>
#include <vector>

#include "startup/InstanceChannel.h"

class DesktopToolkit;
class DesktopWindowMaker;
class SyncManager;

// What the process entry's run brings to the wiring: the graphical run's
// toolkit and window maker, its end of the core's shutdown, its receivers
// of handed-over links and paths and what brings its window forward. A null
// entry leaves its slot as it is (the run without a window's defaults).
struct RunServices {
  DesktopToolkit* toolkit = nullptr;
  DesktopWindowMaker* window_maker = nullptr;
  void (*core_exit)(int code) = nullptr;
  InstanceArgumentReceiver link_receiver = nullptr;
  InstanceArgumentReceiver path_receiver = nullptr;
  InstanceShowReceiver show_receiver = nullptr;
};

// Sets every seam; the manager is the process's (its hooks, the folder host,
// the sync thread's host, its notifications' keeper). Calling it again
// changes nothing.
void install_layer_services(SyncManager& manager, const RunServices& run = RunServices());

// The names of the seams a running daemon needs that are unset now, in a
// fixed order; empty when every one is set.
std::vector<std::string> unset_layer_services(SyncManager& manager);
