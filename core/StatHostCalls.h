// Points the usage statistics at the application core: whether it runs,
// its language, the user identity's number and the facts of the usage
// record (folders, peers, users, the master folder's devices).
#pragma once

class SyncManager;

// The process's manager (whichever exists when asked), or the given one
// (tests; it must outlive the statistics' use of it).
void install_stat_host(SyncManager* manager = nullptr);
