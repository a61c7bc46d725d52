// A new managed folder's key and list (see NewManagedFolder.h).
#include "identity/NewManagedFolder.h"

#include "crypto/ManagedFolderKey.h"
#include "crypto/X509Cert.h"
#include "foundation/qvlog.h"
#include "identity/ACLEntry.h"
#include "identity/FolderACL.h"
#include "identity/UserIdentity.h"
#include "runtime/EventCounter.h"

namespace {

// Logs the step that failed; every failure path returns null through here.
std::shared_ptr<ManagedFolderKey> fail(const char* step) {
  log_info(kLogACL, "ACL: a new managed folder could not be made: %s", step);
  return nullptr;
}

}  // namespace

std::shared_ptr<ManagedFolderKey> CreateManagedFolderKey(const std::shared_ptr<UserIdentity>& identity) {
  // Private keys are needed: the root certificate is signed with the authority private key, and
  // the access private key is attached to the access certificate.
  if (!identity || !identity->IsValid() || !identity->HasPrivateKeys()) return fail("no full identity");
  const Vector<uint8_t>& id = identity->GetIdBytes();
  // Each certificate takes its own value from EventCounter::Next().
  std::shared_ptr<X509SyncCertificate> root =
      X509SyncCertificate::CreateSelfSigned(identity->GetAuthorityPrivateKey(), identity->GetAuthorityPublicKey(),
                                            id.begin(), size_t(id.size()), uint64_t(EventCounter::Next()));
  if (!root) return fail("root certificate");
  // The access certificate carries the user's access public key and is issued by the new root.
  std::shared_ptr<X509SyncCertificate> access = X509SyncCertificate::CreateWithIssuer(
      *root, identity->GetAccessPublicKey(), id.begin(), size_t(id.size()), false, uint64_t(EventCounter::Next()));
  if (!access) return fail("access certificate");
  access->SetPrivateKey(identity->GetAccessPrivateKey());

  // The list keeps the user's public half only.
  BencEntity public_form;
  public_form.init_dict();
  // The access entry is given a UserIdentity rebuilt from this public form.
  if (!identity->SavePublic(public_form)) return fail("public identity");
  auto holder = std::make_shared<UserIdentity>(public_form);
  auto acl = std::make_shared<FolderACL>(root);
  auto access_entry = std::make_shared<AccessACLEntry>(holder, *root, 0);
  auto write_entry = std::make_shared<WriteACLEntry>(*identity, *root);
  auto authority_entry = std::make_shared<AuthorityACLEntry>(root, *root, 0);
  for (const std::shared_ptr<BaseACLEntry>& entry :
       std::initializer_list<std::shared_ptr<BaseACLEntry>>{access_entry, write_entry, authority_entry}) {
    // The entries are checked in the order access, write, authority; the first one that is not
    // kValid aborts the function.
    if (entry->GetState() != AccessListEntry::kValid) return fail("owner entry");
    acl->AddEntry(entry);
  }
  // Validity is checked after the list is attached, so IsValid() sees the list.
  auto key = std::make_shared<ManagedFolderKey>(identity, root, access);
  key->SetACL(acl);
  if (!key->IsValid()) return fail("key");
  return key;
}
