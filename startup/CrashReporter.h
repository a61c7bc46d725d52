// The crash reporter: a handler of the fatal signals that writes a crash
// record into the storage folder, for the next feedback with logs to carry.
// Everything the handler writes is prepared beforehand; in the handler only
// open, write, close and the signal calls run.
#pragma once

#include "foundation/templates.h"

// Installs the handler of SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT for
// this process (`graphical`: the graphical run). After the record the
// handler that was installed before runs (the default action, or a
// sanitizer's own report). The arguments are kept only
// as CrashArgumentsText gives them. Nothing is written until a folder is set.
void InstallCrashReporter(int argc, const char* const* argv, bool graphical);
// Gives the previous handlers back (tests).
void UninstallCrashReporter();
// Where the record goes, "<folder>/<start seconds>.<process id>.crash", and
// the record's parameters again (the update server may have changed).
void SetCrashRecordFolder(const char* folder);
// The record's path as prepared; empty before a folder is set.
qstring CrashRecordPath();

// The arguments a record names: only the options of a fixed list, by name;
// the value only of options whose values are plain numbers. Plain
// arguments (links and paths) and every other option with its values are
// left out, so no key or password given on the command line is written.
qstring CrashArgumentsText(int argc, const char* const* argv);
