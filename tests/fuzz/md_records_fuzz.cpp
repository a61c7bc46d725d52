// Master-folder record files come from the user's other devices. Each input
// is a record file: it is read through the record reader and offered to every
// record kind (folder, invitation, request, folder mode, device with itself
// as its name diff, the identity file). What loads must save and load again
// to the same fields, and a text accepted as a file name never leaves its
// directory.
// fuzz-max-len: 16384
// fuzz-runs: 10000
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "crypto/FolderKey.h"
#include "foundation/bencoding.h"
#include "identity/MdDeviceRecords.h"
#include "identity/MdFolderRecords.h"
#include "identity/MdRecordFile.h"
#include "identity/UserIdentity.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// A text accepted as part of a file name holds no separator and is never a
// name of the folder itself or its parent.
void CheckName(const qstring& text) {
  if (!IsRecordKeyText(text) && !IsRecordUserId(text)) return;
  CHECK(text.find('/') == qstring::npos && text.find('\0') == qstring::npos);
  CHECK(text != "." && text != "..");
}

template <typename R>
BencEntity Saved(const R& record) {
  BencEntity out;
  out.init_dict();
  record.Save(out);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string name = "md_records_fuzz." + std::to_string(getpid());
  FILE* f = fopen(("/tmp/" + name).c_str(), "wb");
  if (!f) return 0;
  fwrite(data, 1, size, f);
  fclose(f);
  BencEntity dict;
  if (!LoadBencodeFile("/tmp", name.c_str(), &dict)) return 0;
  CHECK(dict.is_dict());

  MdFolderInfo folder;
  if (folder.Load(dict) == 0) {
    CHECK(folder.key && folder.key->IsValid());
    MdFolderInfo again;
    CHECK(again.Load(Saved(folder)) == 0);
    CHECK(again.id == folder.id && again.name == folder.name && again.status == folder.status &&
          again.create_time == folder.create_time);
  }
  MdInviteInfo invite;
  if (invite.Load(dict) == 0) {
    CheckName(invite.key);
    MdInviteInfo again;
    CHECK(again.Load(Saved(invite)) == 0);
    CHECK(again.key == invite.key && again.valid_till == invite.valid_till && again.invite.is_dict());
  }
  MdRequestInfo request;
  if (request.Load(dict) == 0) {
    CheckName(request.invite);
    CheckName(request.user_id);
    MdRequestInfo again;
    CHECK(again.Load(Saved(request)) == 0);
    CHECK(again.user_id == request.user_id && again.invite == request.invite &&
          again.permissions == request.permissions);
  }
  MdFolderMode mode;
  if (mode.Load(dict) == 0) {
    MdFolderMode again;
    CHECK(again.Load(Saved(mode)) == 0);
    CHECK(again.id == mode.id && again.mode == mode.mode && again.added == mode.added);
  }
  MdDeviceInfo device;
  if (device.LoadDiff(dict, dict) == 0) {
    MdDeviceInfo again;
    CHECK(again.Load(Saved(device)) == 0);
    CHECK(again.peer_id == device.peer_id && again.disconnected == device.disconnected);
    if (!device.disconnected) CHECK(again.name == device.name && !again.Differs(device));
  }
  UserIdentity identity(dict);
  if (identity.IsValid()) CHECK(identity.GetId().size() == 52 && IsRecordUserId(identity.GetId()));
  return 0;
}
