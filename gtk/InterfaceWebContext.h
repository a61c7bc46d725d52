// What every desktop window shares: one web context whose pages keep their
// storage in "wstorage" of the storage folder and that answers the
// "qvsyncui" scheme, and the store of the compiled load rules.
#pragma once

#include <webkit2/webkit2.h>

// Made on first use (main thread); lives as long as the process.
WebKitWebContext* InterfaceWebContext();
WebKitUserContentFilterStore* InterfaceFilterStore();
