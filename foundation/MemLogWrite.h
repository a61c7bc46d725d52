// The memory ring of recent log text written out by a fatal-signal handler.
#pragma once

#include <cstddef>

// write() until all bytes are written or a write fails; safe in a signal
// handler.
void write_all_signal_safe(int fd, const char* bytes, size_t length);

// Writes the ring's lines to the descriptor, oldest first, each followed by
// a line end. Takes no lock and allocates nothing, so a fatal-signal handler
// may call it; lines being written at that moment may come out cut.
void mem_log_write_fd(int fd);
