// The web interface's first password: a start that finds no web credential
// stored, and a configuration that gives none, draws a random one, stores
// its salted form as the credential and writes the clear password to a
// file of the storage folder that only the user can read, so that the owner
// can log in from this machine by reading it. Never on a web port off this
// machine: that one waits for a password the owner chose. The file
// ("webui-password", Settings::kDrawnWebPasswordFile) goes once its
// password is no longer the one in use.
#pragma once

#include "foundation/templates.h"

// Called once the configuration is applied to the settings. Removes a file
// whose password is no longer in use, draws and stores the password where
// that is due; answers the path of the file when it holds the password in
// use (drawn now or on an earlier start), else "". When one was due and
// could not be had, *problem says why and what the user can do (the start
// goes on, with a web interface no one can log in to).
qstring settle_first_web_password(qstring* problem);
