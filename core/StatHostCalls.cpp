// The usage statistics' view of the application core (see StatHostCalls.h):
// the running state, the language, the identity's number and the facts of
// the usage record, read from the sync manager under the core lock.
#include "core/StatHostCalls.h"

#include <set>
#include <string>

#include "core/LanguageFiles.h"
#include "core/SyncManager.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "foundation/Clock.h"
#include "identity/FolderUsers.h"
#include "identity/MasterFolderController.h"
#include "identity/SyncMasterFolder.h"
#include "identity/UserIdentity.h"
#include "platform/StandardDirs.h"
#include "reports/Stat.h"
#include "runtime/CoreLock.h"
#include "sync/SyncFolder.h"
#include "sync/SyncPeer.h"

namespace {

// One day in seconds. A peer last seen less than this long ago counts as recent.
constexpr int64_t kDay = 86400;
// The letters of the standard folders, by their index.
constexpr char kStandardLetters[] = "HDVMLPS";

// Returns the letter of the standard directory that the path equals, or 0. Trailing slashes are
// stripped from both sides (a lone "/" is kept), so "/home/u/Music//" matches "/home/u/Music/".
char standard_letter(const qstring& path) {
  std::string p(path.c_str());
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // Index i of GetStandardDirectory pairs with kStandardLetters[i]: seven indexes, seven letters.
  // An empty standard directory never matches.
  for (int i = 0; i < 7; i++) {
    std::string dir = GetStandardDirectory(i);
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (!dir.empty() && dir == p) return kStandardLetters[i];
  }
  return 0;
}

// Only unmanaged keys get a letter, taken from their secret's type. Managed keys, keys without a
// secret, and other secret types give 0.
char key_letter(const SyncFolder& folder) {
  const auto& key = folder.GetKey();
  if (!key || key->GetKind() != FolderKey::kUnmanaged) return 0;
  std::shared_ptr<SyncSecret> secret = key->GetSecret();
  if (!secret) return 0;
  switch (secret->GetType()) {
    case kSecretReadWrite: return 'W';
    case kSecretReadOnly: return 'R';
    case kSecretEncrypted: return 'E';
    default: return 0;
  }
}

// Only managed keys get a letter, from the own user's access. The result is 'N' when there is no
// users controller, no own user, or another access type.
char access_letter(SyncFolder& folder) {
  const auto& key = folder.GetKey();
  if (!key || key->GetKind() != FolderKey::kManaged) return 0;
  std::shared_ptr<FolderUsersController> users = folder.GetUsersController();
  const std::shared_ptr<FolderUser>& own = users ? users->GetOwnUser() : nullptr;
  switch (own ? own->GetAccessType() : FolderUser::kNone) {
    case FolderUser::kReadOnly: return 'R';
    case FolderUser::kReadWrite: return 'W';
    case FolderUser::kOwner: return 'O';
    default: return 'N';
  }
}

SyncManager* g_fixed = nullptr;

// A manager fixed by install_stat_host wins. Otherwise this is whichever instance exists at the
// moment of the call, possibly none.
SyncManager* manager() { return g_fixed ? g_fixed : SyncManager::ExistingInstance(); }

// Appends one entry per non-service folder to out->folders without clearing it first. Peers are
// counted once across all folders by their id, and users once by their id bytes, with empty ids
// skipped. md_devices is written only when a master folder exists.
bool usage_facts(StatUsageFacts* out) {
  SyncManager* m = manager();
  if (!m) return false;
  CoreLock lock;
  const int64_t now = seconds_clock();
  std::set<PeerID> peers;
  std::set<std::string> users;
  for (SyncFolder* folder : m->GetFolders()) {
    if (folder->IsServiceFolder()) continue;
    StatFolderFacts f;
    int64_t size = 0;
    // The count of files in sync (the odd name is the folder's own).
    folder->RuzOzuredFilesStat(&f.synced_files, &size);
    f.selective = folder->IsSelectiveSync();
    f.standard_dir = standard_letter(folder->GetPath());
    f.key_kind = key_letter(*folder);
    f.access = access_letter(*folder);
    out->folders.push_back(f);
    for (const auto& peer : folder->GetPeers()) {
      peers.insert(peer->GetId());
      const Vector<uint8_t>& user = peer->GetUserId();
      if (user.count > 0) users.emplace(reinterpret_cast<const char*>(user.begin()), static_cast<size_t>(user.count));
      // Example: a peer with no address that was last seen 3600 s ago gives 3600 < 86400, which
      // sets recent_peer.
      if (peer->HasAddress() || now - peer->GetLastSeen() < kDay) out->recent_peer = true;
    }
  }
  out->peers = static_cast<int32_t>(peers.size());
  out->users = static_cast<int32_t>(users.size());
  if (SyncMasterFolder* master = m->GetMasterFolderController().GetMasterFolder())
    out->md_devices = static_cast<int32_t>(master->GetDevices().size());
  return true;
}

bool user_number(uint64_t* out) {
  SyncManager* m = manager();
  if (!m) return false;
  CoreLock lock;
  const std::shared_ptr<UserIdentity>& identity = m->GetIdentity();
  if (!identity) return false;
  const Vector<uint8_t>& id = identity->GetIdBytes();
  // An id shorter than eight bytes yields no number.
  if (id.count < 8) return false;
  // The first eight bytes, little-endian.
  uint64_t n = 0;
  // Example: the bytes 01 02 03 04 05 06 07 08 give 0x0807060504030201.
  for (int i = 7; i >= 0; i--) n = (n << 8) | id.begin()[i];
  *out = n;
  return true;
}

}  // namespace

// Every callback goes through manager() on each call. With a null argument they follow whichever
// instance exists at that time, not the one present at installation.
void install_stat_host(SyncManager* fixed) {
  g_fixed = fixed;
  StatHost host;
  host.core_running = [] {
    SyncManager* m = manager();
    return m && m->IsReady() && !m->IsShuttingDown();
  };
  // Until the built-in strings are ready, the language reported is "en".
  host.language = [] { return BuiltinStringsReady() ? GetCurrentLanguageCode() : qstring("en"); };
  host.managed = [] {
    SyncManager* m = manager();
    return m && m->HasManagedClient();
  };
  host.user_number = user_number;
  host.usage = usage_facts;
  Stat::SetHost(std::move(host));
}
