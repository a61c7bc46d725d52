// Request-channel messages of invitations, both roles, as any device that
// holds the share link can send them: questions of any shape to the
// inviting side (unmanaged or managed folder, any approval rule), answers of
// any shape to the invited side, real answers with one key replaced,
// decisions in between, ended and stray requests. The invited side ends at
// most once, approved only with a key for the link's folder; the inviting
// side uses an approval only for what it handed over.
// fuzz-max-len: 16384
// fuzz-runs: 2000
#include <cstdint>

#include "foundation/Clock.h"
#include "identity/MasterInvite.h"
#include "identity/SlaveInvite.h"
#include "tests/fuzz/invite_messages_run.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t setup = in.byte();
  const int32_t count = (setup >> 3) % 3;
  fuzz::InviteRun run((setup & 1) != 0, 2 + (setup >> 1) % 4, count, (setup >> 5) % 3);
  FakeClock clock;
  BencEntity own_question;
  own_question.init_dict();
  own_question.set_string("m", "get_access");
  fuzz::Invitee()->SavePublic(*own_question.set_dict("identity"));
  while (!in.done()) {
    switch (in.byte() % 6) {
      case 0: {  // anyone's message to the inviting side
        BencEntity m = fuzz::NextMessage(in);
        SyncTcpReq request;
        CoreLock lock;
        run.master->OnRequest(&request, m);
        break;
      }
      case 1: {  // the invitee's own question answered, perhaps altered
        BencEntity question;
        question.copy_from(own_question);
        BencEntity reply = run.Answer(question);
        if (reply.is_dict() && (in.byte() & 1)) {
          const std::string key = in.piece();
          BencEntity value = fuzz::NextMessage(in);
          reply.erase(key.c_str());
          reply.insert(key.c_str(), value);
        }
        clock.advance_seconds(SlaveInvite::kRetrySeconds);
        run.ToSlave(reply);
        break;
      }
      case 2: {  // any answer to the invited side
        BencEntity m = fuzz::NextMessage(in);
        clock.advance_seconds(SlaveInvite::kRetrySeconds);
        run.ToSlave(m);
        break;
      }
      case 3: {  // a decision on every request
        const int32_t value = in.byte() % 6;
        CoreLock lock;
        for (const auto& r : run.requests->GetRequests()) run.requests->SetGrantedPermissions(r, value);
        break;
      }
      case 4: {  // a request that ends unanswered
        BencEntity end;
        clock.advance_seconds(SlaveInvite::kRetrySeconds);
        run.ToSlave(end);
        break;
      }
      default: {  // another invited device asks this one
        BencEntity m = fuzz::NextMessage(in);
        SyncTcpReq request;
        CoreLock lock;
        run.slave->OnRequest(&request, m);
        break;
      }
    }
    run.CheckSlave();
    run.CheckMaster(count);
  }
  return 0;
}
