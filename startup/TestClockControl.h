// A test's hold on the daemon's clock. When the environment names a control
// file ("QVSYNC_TEST_CLOCK_FILE") and debug logging is on, the daemon reads
// the file once a second and runs its wall clock that many seconds ahead of
// the real one, so a test reaches a timer's slot without waiting for it. No
// request, setting or peer reaches it; without both, nothing happens.
#pragma once

// Called once the sync thread runs; a no-op unless both conditions hold.
void StartTestClockControl();
