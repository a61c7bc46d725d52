// Registers how a managed folder (a layer below) makes its users controller
// and sets a user's access through it.
#pragma once

void InstallFolderUsersCalls();
