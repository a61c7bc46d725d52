// A folder's dictionary in "sync.dat" is read back at every start, and a
// crash or another program can leave anything there. Reading it must never
// fail badly, writing what was read must be stable (a second load and save
// gives the same bytes), and the raw folder entries found in a state file
// must lie inside it and each be one whole bencoded value. A managed
// folder's certificates and access list are restored for a fixed identity:
// a key that loads saves back to a key with the same share id, and a list
// that loads and verifies saves to a form that loads to the same hash.
// fuzz-max-len: 8192
// fuzz-runs: 20000
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/ManagedFolderKey.h"
#include "foundation/SyncSerializer.h"
#include "foundation/bencoding.h"
#include "identity/FolderACL.h"
#include "sync/FolderKeyLoader.h"
#include "sync/FolderRecord.h"
#include "tests/fuzz/fuzz_acl_list.h"

#define CHECK(cond)                \
  do {                             \
    if (!(cond)) __builtin_trap(); \
  } while (0)

namespace {

std::string Written(const BencEntity& dict) {
  FolderRecord record;
  if (!record.Read(dict)) return std::string();
  SyncSerializer out(1024);
  record.Write(out);
  CHECK(!out.error());
  return std::string(out.data(), static_cast<size_t>(out.length()));
}

void CheckManaged(const BencEntity& record) {
  fuzz_acl::FixedList& fixed = fuzz_acl::fixed();
  const BencEntity* key = record.find("key");
  if (key && key->is_dict()) {
    std::shared_ptr<FolderKey> loaded = LoadFolderKey(fixed.owner, *key);
    if (loaded && loaded->GetKind() == FolderKey::kManaged) {
      CHECK(loaded->IsValid());
      BencEntity saved;
      saved.init_dict();
      CHECK(loaded->Save(saved));
      std::shared_ptr<FolderKey> again = LoadFolderKey(fixed.owner, saved);
      CHECK(again && again->GetKind() == FolderKey::kManaged);
      CHECK(ACLTable::Key(again->GetShareId()) == ACLTable::Key(loaded->GetShareId()));
    }
  }
  const BencEntity* acl = record.find("acl");
  if (!acl || !acl->is_dict()) return;
  FolderACL list(fixed.root, *acl, nullptr);
  if (!list.Verify(nullptr)) return;
  BencEntity saved;
  saved.init_dict();
  if (!list.Save(saved)) return;
  FolderACL again(fixed.root, saved, nullptr);
  CHECK(again.Verify(nullptr));
  CHECK(ACLTable::Key(again.GetHash()) == ACLTable::Key(list.GetHash()));
}

// With QV_FUZZ_SEEDS=<dir>: a managed folder's record of the fixed identity
// (its key and the fixed list) as a seed.
void WriteManagedSeed() {
  const char* dir = getenv("QV_FUZZ_SEEDS");
  if (!dir) return;
  fuzz_acl::FixedList& fixed = fuzz_acl::fixed();
  const Vector<uint8_t>& id = fixed.owner->GetIdBytes();
  auto access = X509SyncCertificate::CreateWithIssuer(*fixed.root, fixed.owner->GetAccessPublicKey(), id.begin(),
                                                      size_t(id.size()), false, 2);
  ManagedFolderKey key(fixed.owner, fixed.root, access);
  BencEntity record;
  record.init_dict();
  record.set_string("path", "/managed");
  BencEntity* saved_key = record.set_dict("key");
  BencEntity* saved_acl = record.set_dict("acl");
  if (!key.Save(*saved_key) || !fixed.acl->Save(*saved_acl)) return;
  fuzz_acl::FixedList::Write(std::string(dir) + "/managed_folder", record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* begin = reinterpret_cast<const char*>(data);
  BencEntity dict;
  static bool seeded = (WriteManagedSeed(), true);
  (void)seeded;
  if (!dict.parse(begin, begin + size)) return 0;
  // The raw entries are taken only from a state file that parsed; each is one
  // whole value inside it.
  std::vector<std::string_view> spans = StoredFolderDictionaries(data, size);
  for (std::string_view span : spans) {
    CHECK(span.data() >= begin && span.data() + span.size() <= begin + size);
    BencEntity element;
    CHECK(element.parse(span.data(), span.data() + span.size()) == span.data() + span.size());
  }

  if (dict.is_dict()) CheckManaged(dict);
  std::string first = Written(dict);
  if (first.empty()) {
    CHECK(!dict.is_dict());
    return 0;
  }
  BencEntity again;
  CHECK(again.parse(first.data(), first.data() + first.size()) == first.data() + first.size());
  CHECK(again.is_dict());
  CHECK(Written(again) == first);
  return 0;
}
