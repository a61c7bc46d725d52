// Work handed to the GTK main loop from any thread: it runs on the loop's
// thread at a later turn (never inside the call), work posted earlier first.
// The graphical run gives it to the shell's notifier as its poster.
#pragma once

#include <functional>

void PostToMainLoop(std::function<void()> work);
