// The checks a new folder's directory goes through before the folder is set
// up (the directory policy, emptiness, creating a missing path), and the
// folder defaults of the settings that every new folder takes.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "foundation/templates.h"

struct DiscoverySettings;
class KnownHosts;

struct FolderDirectoryCheck {
  qstring path;                   // normal form of the requested path
  bool service_folder = false;    // skips the policy's verdict
  bool skip_empty_check = false;  // the folder may already hold files
  bool accept_non_empty = false;
  bool key_can_write = true;  // decides which not-empty error
  bool invited = false;       // a waiting invitation: always 105
};

struct FolderDirectoryResult {
  int32_t error = 0;
  // The path to use (normal form).
  qstring path;
  // The directory did not exist and was made (removed again when the set-up
  // fails after this).
  bool created = false;
};

// An existing directory must pass the policy and, unless asked not to be
// checked, be readable (else 101) and empty apart from names beginning with
// "." (else 105, or 106 for a key that cannot write). A missing path must
// pass the policy for creation (else 108) and is created with its parents
// (else 101). Anything else at the path cannot be opened (100).
FolderDirectoryResult CheckFolderDirectory(const FolderDirectoryCheck& check);

// The hosts of "folder_defaults.known_hosts": pieces split at any of
// " ,;/\|!%", each split at its last ":" (so "[::1]:3000" is host ::1 and
// port 3000); pieces without a port from 1 to 65535 are skipped.
std::vector<std::pair<qstring, int32_t>> ParseDefaultKnownHosts(const char* text);

// The folder defaults of the settings: the three discovery switches, the
// archive switch (returned), and the default known hosts added unless
// already there (switching known hosts on when the setting is not empty).
bool ApplyFolderDefaults(DiscoverySettings& discovery, KnownHosts& known_hosts);
