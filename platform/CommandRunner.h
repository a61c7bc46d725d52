// Starting a helper program (the desktop's opener, a file manager) without
// waiting for it. The program and its arguments are passed as a vector and
// never go through a shell, so no text can become a command of its own.
#pragma once

#include <string>
#include <vector>

// Starts argv[0] (looked up in $PATH) with the arguments; the child is
// reaped in the background. False, with nothing started, for an empty
// vector, an argument holding a NUL, or a program that cannot be started.
bool RunCommand(const std::vector<std::string>& argv);

// Takes the place of starting a process (tests record what would start);
// null restores the real start. Answers what RunCommand answers.
using CommandSpawner = bool (*)(const std::vector<std::string>& argv);
void set_command_spawner(CommandSpawner spawner);
