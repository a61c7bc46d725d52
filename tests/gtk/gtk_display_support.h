// What the toolkit's tests share: the display server and session bus their
// program runs under (started by its main, see gtk_display_support.cpp), and
// running the GTK main loop until something has happened.
#pragma once

#include <functional>

// Runs the default main context until `done` answers true; false when it
// has not by the deadline.
bool SpinUntil(const std::function<bool()>& done, int seconds = 60);
