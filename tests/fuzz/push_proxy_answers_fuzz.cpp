// Answers of the invitations' push-proxy service, an outside party: bodies
// of any shape as the inviting side's list of relayed questions and as the
// invited side's reply, and real ones with a piece replaced. Neither side
// keeps a request in flight after an answer; the invited side ends at most
// once, approved only with a key for the link's folder; the inviting side
// uses an approval only for what it handed over.
// fuzz-max-len: 16384
// fuzz-runs: 2000
#include <cstdint>
#include <string>

#include "identity/MasterInvite.h"
#include "identity/SlaveInvite.h"
#include "tests/fuzz/invite_messages_run.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t setup = in.byte();
  const int32_t count = (setup >> 3) % 3;
  fuzz::InviteRun run((setup & 1) != 0, 2 + (setup >> 1) % 4, count, (setup >> 5) % 3);
  BencEntity own_question;
  own_question.init_dict();
  own_question.set_string("m", "get_access");
  fuzz::Invitee()->SavePublic(*own_question.set_dict("identity"));
  while (!in.done()) {
    const uint8_t op = in.byte();
    std::string body;
    if (op & 2) {
      // A real body with one element or key replaced.
      BencEntity real;
      if (op & 1) {
        real.init_list();
        real.list_append(own_question);
        real.list_append(fuzz::NextMessage(in));
      } else {
        BencEntity question;
        question.copy_from(own_question);
        real = run.Answer(question);
        const std::string key = in.piece();
        BencEntity value = fuzz::NextMessage(in);
        if (real.is_dict()) {
          real.erase(key.c_str());
          real.insert(key.c_str(), value);
        }
      }
      CharBuffer bytes;
      real.serialize_to(bytes);
      body.assign(bytes.begin(), size_t(bytes.size()));
    } else {
      body = in.bytes(in.u16() % 8192);
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(body.data());
    const bool error = (op & 4) != 0;
    CoreLock lock;
    if (op & 1) {
      run.master->OnPendingRequests(bytes, body.size(), error);
      CHECK(!run.master->poll_in_flight());
    } else {
      run.slave->OnGetAccessResponse(bytes, body.size(), error);
      CHECK(!run.slave->proxy_request_in_flight());
    }
    run.CheckSlave();
    run.CheckMaster(count);
  }
  return 0;
}
