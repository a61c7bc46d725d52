// The toolkit tests' session: their program runs again inside a session bus
// of its own, and the run ends only once every process the session started
// has ended.
#pragma once

#include <string>
#include <vector>

// Runs `args` (this program, with QV_GTK_TEST_IN_SESSION=1 set) under
// dbus-run-session with a runtime folder of its own and a bus that offers
// no accessibility bus; without dbus-run-session, with no bus. Returns the
// program's exit code once the session and everything it started are gone.
// A process still running 30 s after the session ended is named, killed,
// and fails the run (1).
int RunInOwnSession(const std::vector<std::string>& args);
