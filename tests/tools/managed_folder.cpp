// Managed folders in the state of daemons that are not running, as the sync
// manager makes them, and a second user's way in as an invitation will give
// it: the daemon then starts with the folder. Nothing in the daemon makes
// managed folders; this tool is how tests and benchmarks get them.
//
//   managed_folder <storage> <path>
//       a new managed folder of the storage's identity at the path (the
//       user's master folder, when there is one, carries its record to the
//       user's other devices); prints its share id (hex) and the tag of
//       its discovery's log lines
//   managed_folder invite <storage> <path> <other storage> <grant file>
//       the other storage's user gets an access certificate issued by the
//       folder's owner and a valid access entry in the folder's list (no
//       write entry: read-only); the certificates and the list go to the
//       grant file
//   managed_folder join <storage> <path> <grant file>
//       the storage's user (the one invited) takes the folder at the path
//       with the granted key and list
// Exit code 0 when the state was saved. Every state file is read and
// written through the guarded writer.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "core/SyncManager.h"
#include "crypto/ManagedFolderKey.h"
#include "crypto/X509Cert.h"
#include "files/FolderJournal.h"
#include "foundation/DebugOptions.h"
#include "foundation/ErrorCodes.h"
#include "foundation/GuardedFile.h"
#include "foundation/Random.h"
#include "foundation/bencoding.h"
#include "foundation/codecs.h"
#include "foundation/qvlog.h"
#include "identity/ACLEntry.h"
#include "identity/FolderACL.h"
#include "identity/ManagedFolderList.h"
#include "identity/MasterFolderController.h"
#include "identity/NewManagedFolder.h"
#include "identity/UserIdentity.h"
#include "runtime/CoreLock.h"
#include "runtime/EventCounter.h"
#include "runtime/FolderPaths.h"
#include "runtime/NetworkLock.h"
#include "runtime/settings.h"
#include "startup/LayerServices.h"
#include "sync/FolderKeyLoader.h"
#include "sync/SyncFolder.h"

namespace {

int fail(const char* what, int32_t code = 0) {
  qstring text;
  if (code) get_error_message(text, code);
  fprintf(stderr, "managed_folder: %s %s\n", what, text.c_str());
  return 1;
}

bool parses(const void* data, size_t length, void*) {
  BencEntity scratch;
  return BencEntity::parse_file_callback(data, length, &scratch);
}

bool load_bencoded(const std::string& path, BencEntity* out) {
  return load_file_guarded(path.c_str(), BencEntity::parse_file_callback, out) <= GUARDED_LOADED_BACKUP &&
         out->is_dict();
}

bool save_bencoded(const std::string& path, const BencEntity& dict) {
  size_t length = 0;
  char* bytes = dict.serialize(&length);
  const bool saved = bytes && save_file_guarded(path.c_str(), bytes, length, parses, nullptr);
  free(bytes);
  return saved;
}

std::string with_slash(std::string storage) {
  if (storage.empty() || storage.back() != '/') storage += '/';
  return storage;
}

// The sync manager of the storage, its state loaded; null when it cannot be
// read.
SyncManager* open_storage(const std::string& storage) {
  DebugOptions::create();
  random_init();
  SetStoragePath(storage.c_str());
  if (!log_open(storage.c_str(), "managed_folder.log")) return nullptr;
  SyncManager* manager = SyncManager::Instance();
  install_layer_services(*manager);
  network_lock_init();
  Settings::Load();
  Settings::MarkLoaded();
  CoreLock lock;
  return manager->LoadConfig() ? manager : nullptr;
}

// Saves the state; the master folder writes its records now.
int close_storage(SyncManager* manager, int result) {
  {
    CoreLock lock;
    if (result == 0 && !manager->SaveConfig()) result = fail("the state file could not be saved");
    manager->GetMasterFolderController().Shutdown();
  }
  log_close();
  return result;
}

bool put_certificate(BencEntity& dict, const char* name, const X509SyncCertificate& cert) {
  SerializedBlob blob = cert.Serialize();
  if (blob.status != 0) return false;
  dict.set_bytes(name, blob.bytes);
  return true;
}

int make(const std::string& storage, const char* path) {
  SyncManager* manager = open_storage(storage);
  if (!manager) return fail("the state file could not be read");
  CoreLock lock;
  int32_t error = 0;
  SyncFolder* folder = manager->TryAddFolder(path, &error, 0, false);
  if (!folder) return close_storage(manager, fail("the folder was not made:", error));
  Vector<uint8_t> id = folder->GetShareId();
  printf("%s %04X\n", hex_encode(id.begin(), size_t(id.size())).c_str(),
         unsigned(get_folder_log_id(id.begin(), size_t(id.size()))));
  return close_storage(manager, 0);
}

int invite(const std::string& storage, const char* path, const std::string& other, const std::string& grant_file) {
  BencEntity other_state;
  const BencEntity* stored = load_bencoded(other + "sync.dat", &other_state) ? other_state.find("identity") : nullptr;
  if (!stored || !stored->is_dict()) return fail("the other storage holds no identity");
  BencEntity public_form;
  public_form.init_dict();
  UserIdentity full(*stored);
  if (!full.IsValid() || !full.SavePublic(public_form)) return fail("the other identity does not load");
  auto invitee = std::make_shared<UserIdentity>(public_form);

  SyncManager* manager = open_storage(storage);
  if (!manager) return fail("the state file could not be read");
  CoreLock lock;
  SyncFolder* folder = manager->FindFolderByPath(NormalizeFolderPath(path).c_str());
  if (!folder || folder->GetKey()->GetKind() != FolderKey::kManaged)
    return close_storage(manager, fail("no managed folder there"));
  const auto& key = static_cast<const ManagedFolderKey&>(*folder->GetKey());
  auto* list = dynamic_cast<FolderACL*>(key.GetACL().get());
  std::shared_ptr<X509SyncCertificate> authority = key.GetAuthorityCertificate();
  if (!list || !authority) return close_storage(manager, fail("this user cannot grant access to the folder"));
  const Vector<uint8_t>& id = invitee->GetIdBytes();
  std::shared_ptr<X509SyncCertificate> access = X509SyncCertificate::CreateWithIssuer(
      *authority, invitee->GetAccessPublicKey(), id.begin(), size_t(id.size()), false, uint64_t(EventCounter::Next()));
  auto entry = std::make_shared<AccessACLEntry>(invitee, *authority, 0);
  if (!access || entry->GetState() != AccessListEntry::kValid)
    return close_storage(manager, fail("no certificate or entry"));
  list->AddEntry(entry);
  BencEntity grant;
  grant.init_dict();
  if (!put_certificate(grant, "access_cert", *access) ||
      !put_certificate(grant, "root_cert", *key.GetRootCertificate()) || !list->Save(*grant.set_dict("acl")) ||
      !save_bencoded(grant_file, grant))
    return close_storage(manager, fail("the grant could not be written"));
  return close_storage(manager, 0);
}

int join(const std::string& storage, const char* path, const std::string& grant_file) {
  BencEntity grant;
  if (!load_bencoded(grant_file, &grant)) return fail("the grant could not be read");
  SyncManager* manager = open_storage(storage);
  if (!manager) return fail("the state file could not be read");
  CoreLock lock;
  auto key = std::make_shared<ManagedFolderKey>();
  const BencEntity* acl = grant.find("acl");
  if (!key->Load(grant, GetFolderKeyIdentity()) || !acl || !LoadManagedFolderList(*key, *acl, 0))
    return close_storage(manager, fail("the grant is not this user's"));
  int32_t error = 0;
  SyncFolder* folder = manager->CreateFolder(path, key, &error, 0, kFolderAccessReadOnly, kSyncFolderRegular, 0, false);
  if (!folder) return close_storage(manager, fail("the folder was not made:", error));
  return close_storage(manager, 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3) return make(with_slash(argv[1]), argv[2]);
  if (argc == 6 && strcmp(argv[1], "invite") == 0)
    return invite(with_slash(argv[2]), argv[3], with_slash(argv[4]), argv[5]);
  if (argc == 5 && strcmp(argv[1], "join") == 0) return join(with_slash(argv[2]), argv[3], argv[4]);
  return fail(
      "usage: managed_folder <storage> <path> | invite <storage> <path> <other storage> <grant file> | "
      "join <storage> <path> <grant file>");
}
