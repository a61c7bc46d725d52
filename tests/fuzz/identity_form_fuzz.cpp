// User identities arrive from the state file, the master folder, access
// entries of peers' lists and access requests, in the stored (full) and the
// public form. Whatever loads must save and load again to the same id, its
// public form must load without private keys, and a form that does not load
// is written back exactly as it was read.
// fuzz-max-len: 16384
// fuzz-runs: 20000
#include <cstdint>
#include <cstring>
#include <string>

#include "foundation/SyncSerializer.h"
#include "foundation/bencoding.h"
#include "identity/UserIdentity.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BencEntity dict;
  const char* begin = reinterpret_cast<const char*>(data);
  if (!dict.parse(begin, begin + size) || !dict.is_dict()) return 0;
  UserIdentity identity(dict);
  if (!identity.GetIdBytes().empty()) {
    CHECK(identity.GetIdBytes().size() == 32 && identity.GetId().size() == 52);
    BencEntity full, pub;
    full.init_dict();
    pub.init_dict();
    CHECK(identity.Save(full));
    CHECK(identity.SavePublic(pub));
    CHECK(pub.find("private_keys") == nullptr);
    UserIdentity again(full), public_only(pub);
    CHECK(again.GetId() == identity.GetId() && again.IsValid() == identity.IsValid());
    CHECK(again.HasPrivateKeys() == identity.HasPrivateKeys());
    CHECK(public_only.GetId() == identity.GetId() && !public_only.HasPrivateKeys());
  } else {
    CHECK(!identity.IsValid() && identity.GetUserName().empty());
    SyncSerializer out;
    CHECK(identity.Save(out));
    CharBuffer bytes;
    dict.serialize_to(bytes);
    CHECK(out.length() == bytes.size() && memcmp(out.data(), bytes.begin(), size_t(bytes.size())) == 0);
  }
  return 0;
}
