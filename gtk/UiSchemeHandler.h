// The "qvsyncui" scheme of the desktop windows' web context: each request is
// answered from the interface files (HtmlUIStorage), a missing or refused
// path with the 404 error of the scheme's error domain.
#pragma once

#include <webkit2/webkit2.h>

// The error domain of the scheme's failed loads (code 404).
GQuark UiSchemeErrorQuark();

// Registers the scheme with the context and declares it local.
void RegisterUiScheme(WebKitWebContext* context);
