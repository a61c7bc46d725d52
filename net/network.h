// The network module: the network lock that every thread takes before it
// touches a socket, and the wake-up of the network thread (whose start and
// stop are in NetworkThread.h). The lock itself lives in the core runtime
// (core/NetworkLock.h), below this layer, because the core's messages and
// settings take it too.
#pragma once

#include "core/NetworkLock.h"
