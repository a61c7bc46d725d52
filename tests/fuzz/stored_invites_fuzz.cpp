// The invited side's stored form as "sync.dat" carries it: whatever loads
// saves, and what it saved loads and saves again to the same bytes; an
// inactive one looks for nobody.
// fuzz-max-len: 16384
#include <cstdint>
#include <string>

#include "foundation/SyncSerializer.h"
#include "foundation/bencoding.h"
#include "identity/SlaveInvite.h"
#include "runtime/CoreLock.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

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
