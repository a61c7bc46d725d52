// Both stored forms of invitations as "sync.dat" and the master folder's
// records carry them, each input read as either: whatever loads saves, and
// what it saved loads and saves again to the same bytes; an inactive
// invited side looks for nobody.
// fuzz-max-len: 16384
// fuzz-runs: 20000
#include <cstdint>
#include <string>

#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "foundation/SyncSerializer.h"
#include "foundation/bencoding.h"
#include "identity/MasterInvite.h"
#include "identity/SlaveInvite.h"
#include "runtime/CoreLock.h"
#include "sync/SyncFolder.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

std::string Bytes(const BencEntity& value) {
  CharBuffer out;
  value.serialize_to(out);
  return std::string(out.begin(), size_t(out.size()));
}

// The inviting side's form.
void CheckMaster(const BencEntity& stored) {
  static SyncFolder folder("/nonexistent/invite-fuzz", CreateUnmanagedFolderKey(SyncSecret::GenerateV2().c_str()), 0,
                           1);
  std::shared_ptr<MasterInvite> invite = MasterInvite::Load(stored, nullptr, &folder, nullptr);
  CHECK(invite);
  BencEntity first;
  first.init_dict();
  if (!invite->Save(first)) {
    CHECK(!invite->IsValid());
    return;
  }
  std::shared_ptr<MasterInvite> again = MasterInvite::Load(first, nullptr, &folder, nullptr);
  CHECK(again && again->IsValid());
  BencEntity second;
  second.init_dict();
  CHECK(again->Save(second));
  CHECK(Bytes(first) == Bytes(second));
}

std::string Saved(const SlaveInvite& invite, bool* ok) {
  SyncSerializer out(1024);
  *ok = invite.Save(out);
  return std::string(out.data(), size_t(out.length()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BencEntity stored;
  const char* begin = reinterpret_cast<const char*>(data);
  if (!stored.parse(begin, begin + size) || !stored.is_dict()) return 0;
  CoreLock lock;
  CheckMaster(stored);
  std::shared_ptr<SlaveInvite> invite = SlaveInvite::Load(stored, nullptr, nullptr);
  CHECK(invite);
  if (invite->state() == SlaveInvite::kInactive) CHECK(!invite->discovery());
  bool ok = false;
  const std::string first = Saved(*invite, &ok);
  if (!ok) return 0;
  BencEntity reread;
  CHECK(reread.parse(first.data(), first.data() + first.size()) && reread.is_dict());
  std::shared_ptr<SlaveInvite> again = SlaveInvite::Load(reread, nullptr, nullptr);
  CHECK(again);
  CHECK(Saved(*again, &ok) == first && ok);
  return 0;
}
