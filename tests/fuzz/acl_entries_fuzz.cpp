// Access list entries come from peers in a merge: as node lists to compare,
// as entry lists to take in, and from stored lists. Against a small fixed
// list, whatever arrives: nothing reads past its input, a batch is refused
// whole or taken in so that every entry the list then holds verifies, and
// the list's hash stays the hash of its entries.
// fuzz-max-len: 65536
// fuzz-runs: 10000
#include <cstdint>
#include <cstring>
#include <vector>

#include "foundation/bencoding.h"
#include "foundation/hashes.h"
#include "identity/FolderACL.h"
#include "tests/fuzz/fuzz_acl_list.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_acl::FixedList& fixed = fuzz_acl::fixed();
  BencEntity value;
  const char* begin = reinterpret_cast<const char*>(data);
  if (!value.parse(begin, begin + size)) return 0;

  std::unique_ptr<FolderACL> acl = fixed.acl->Copy();
  std::vector<Vector<uint8_t>> wanted;
  BencEntity to_send, entries, newer;
  acl->CompareNodes(value, wanted, to_send);
  for (const Vector<uint8_t>& id : wanted) (void)acl->GetEntry(id);
  if (value.is_list())
    for (int64_t i = 0; i < value.list_size(); i++)
      if (const BencEntity* item = value.list_at(i)) (void)acl->BuildEntry(*item, false);

  acl->ProcessEntries(value, (size & 1) != 0, newer);
  CHECK(acl->Verify(nullptr));
  SHA1Hasher sha;
  for (const auto& [key, entry] : acl->table().entries())
    sha.update(entry->GetHash().begin(), size_t(entry->GetHash().size()));
  Vector<uint8_t> hash = acl->GetHash();
  CHECK(hash.size() == 20 && memcmp(hash.begin(), sha.finish(), 20) == 0);

  // A stored list of these entries loads without checking signatures.
  BencEntity stored;
  stored.init_dict();
  stored.insert("entries", BencEntity(value));
  FolderACL loaded(fixed.root, stored, nullptr);
  (void)loaded.GetHash();
  return 0;
}
