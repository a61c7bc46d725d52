// Points the usage statistics at the application core: whether it runs,
// its language, the user identity's number and the facts of the usage
// record (folders, peers, users, the master folder's devices).
#pragma once

void install_stat_host();
