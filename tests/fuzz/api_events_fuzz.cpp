// The developer API's event long-poll as web clients use it: "events"
// requests with any "id" (none, "from now", the newest, an older or a
// future one, any text, more parameters) parked side by side, events of the
// core between them, clients that leave while parked, time that passes.
// Every answer is whole: a refusal, or 200 with a status of 0, the newest
// id and events in order from the newest without the one the client named;
// a client that waits "from now" is answered only after something happened,
// its time was up or more clients than the waiters' bound asked; once the
// time limit has passed every client still there has its answer, and once
// the clients go no request is parked and no connection is left.
// fuzz-max-len: 2048
// fuzz-runs: 400
//
// The input is a script of steps, each a byte % 5: 0 a client asks (a byte
// % 8 picks the id: 0 none, 1 -1, 2 the newest, 3 the newest less a byte %
// 24, 4 the newest plus one, 5 a piece, 6 "0", 7 a piece as one more
// parameter beside the newest id); 1 an event (a byte: pause, resume, or
// a new device name, a piece); 2 time passes (a byte times 500 ms); 3 the
// client a byte picks leaves; 4 the loop turns and the answers are read.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "api/SyncDevApiV2.h"
#include "api/V2EventDispatcher.h"
#include "core/SyncManager.h"
#include "foundation/BencJson.h"
#include "foundation/Clock.h"
#include "foundation/DebugOptions.h"
#include "foundation/bencoding.h"
#include "foundation/codecs.h"
#include "http/HttpClassifier.h"
#include "http/SyncApiConnection.h"
#include "http/WebSettings.h"
#include "runtime/FolderPaths.h"
#include "runtime/settings.h"
#include "tests/fuzz/fuzz_network.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/fuzz_web.h"

namespace {

const char kWebPassword[] = "fuzz-web-password";
constexpr size_t kMaxClients = 80;

struct Core {
  FakeClock* clock = nullptr;
  std::string credential;
};

Core& core() {
  static Core* c = [] {
    auto* out = new Core;
    const std::string scratch = fuzz::scratch_directory("api_events");
    DebugOptions::create();
    // The time limit of a parked request runs on this clock alone.
    out->clock = new FakeClock;
    fuzz::start_threads();
    SetStoragePath((scratch + "/").c_str());
    out->credential = fuzz::load_web_settings(kWebPassword);
    CHECK(SyncDevApiV2::RegisterRoutes());
    network_add_turn_hook(V2EventDispatcher::TurnHook, nullptr);
    // The events come from the script, not from a core.
    V2EventDispatcher::Instance().SetRegistrar([](SyncCoreListener*) { return true; });
    // A core without folders: the API answers once it is ready.
    SyncManager::Instance()->LoadConfig();
    return out;
  }();
  return *c;
}

struct Client {
  std::unique_ptr<fuzz::WebClient> web;
  bool from_now = false;  // asked with no id or -1
  bool numeric = false;   // asked with an id that reads as a number
  int64_t id = 0;
  bool answered = false;
  // What happened after the request was sent: events, time.
  int events_after = 0;
  uint64_t ms_after = 0;
};

// Requests of the input so far. More than the waiters' bound may push any
// one out: the daemon parks them in the order it reads the connections,
// not the order they were sent in.
size_t g_asked = 0;

uint32_t newest() { return V2EventDispatcher::Instance().LastId(); }

// Reads whatever answer has come, and checks it.
void take_answer(Client& c) {
  if (!c.web || c.answered) return;
  fuzz::WebAnswer a;
  if (!c.web->Poll(&a, false)) return;
  c.answered = true;
  if (getenv("FUZZ_SHOW")) fprintf(stderr, "%p => %d %s\n", static_cast<void*>(&c), a.status, a.body.c_str());
  if (c.from_now) {
    CHECK(a.status == 200);
    CHECK(c.events_after > 0 || c.ms_after >= SyncApiEvents::EventDispatcher::kWaitMs ||
          g_asked > SyncApiEvents::EventDispatcher::kMaxWaiters);
  }
  if (a.status != 200) {
    CHECK(a.status == 400);
    return;
  }
  BencJson json(a.body.data(), static_cast<int64_t>(a.body.size()));
  BencEntity* reply = json.result().list_at(0);
  CHECK(reply && reply->is_dict());
  CHECK(reply->find("status") && reply->get_int64("status", -1) == 0);
  BencEntity* data = reply->get_dict("data");
  CHECK(data && data->find("id") && data->find("id")->is_int());
  const int64_t last = data->get_int64("id");
  CHECK(last >= 0 && last <= newest());
  BencEntity* events = data->get_list("events");
  CHECK(events);
  CHECK(events->list_size() <= static_cast<int64_t>(SyncApiEvents::EventDispatcher::kMaxEvents));
  int64_t before = last + 1;
  for (int64_t i = 0; i < events->list_size(); i++) {
    BencEntity* e = events->list_get_dict(i);
    CHECK(e && e->find("id") && e->find("type") && e->find("typename"));
    const int64_t id = e->get_int64("id");
    // Newest first, none the client had seen as the newest.
    CHECK(id < before);
    CHECK(!c.numeric || id != c.id);
    before = id;
  }
}

void settle_and_read(std::vector<Client>& clients) {
  fuzz::settle(2);
  for (Client& c : clients) take_answer(c);
}

}  // namespace

// Once, before any input (a campaign and the fixed step alike).
extern "C" void FuzzTargetInitialize() { fuzz::private_network(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Core& core_ = core();
  V2EventDispatcher& dispatcher = V2EventDispatcher::Instance();
  fuzz::Input in(data, size);
  std::vector<Client> clients;
  clients.reserve(kMaxClients);
  g_asked = 0;
  while (!in.done()) {
    switch (in.byte() % 5) {
      case 0: {
        if (clients.size() >= kMaxClients) break;
        Client c;
        std::string query;
        const uint32_t last = newest();
        switch (in.byte() % 8) {
          case 0: c.from_now = true; break;
          case 1:
            c.from_now = true;
            query = "id=-1";
            break;
          case 2: query = "id=" + std::to_string(last); break;
          case 3: query = "id=" + std::to_string(static_cast<int64_t>(last) - in.byte() % 24); break;
          case 4: query = "id=" + std::to_string(last + 1); break;
          case 5: {
            const std::string text = in.piece();
            query = "id=" + std::string(url_encode_bytes(text.data(), text.size()).c_str());
            break;
          }
          case 6: query = "id=0"; break;
          default: {
            const std::string name = in.piece();
            query = "id=" + std::to_string(last) + "&" + url_encode_bytes(name.data(), name.size()).c_str() + "=1";
            break;
          }
        }
        if (query.compare(0, 3, "id=") == 0 && query.find('&') == std::string::npos) {
          const std::string text = query.substr(3);
          char* end = nullptr;
          const long long v = strtoll(text.c_str(), &end, 10);
          c.numeric = !text.empty() && end && *end == '\0' && text.size() < 12;
          c.id = v;
        }
        g_asked++;
        c.web = std::make_unique<fuzz::WebClient>();
        c.web->Send("GET /api/v2/events" + (query.empty() ? "" : "?" + query) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                    core_.credential + "\r\n");
        clients.push_back(std::move(c));
        break;
      }
      case 1: {
        const uint8_t kind = in.byte() % 3;
        if (kind == 0)
          dispatcher.OnSyncPaused();
        else if (kind == 1)
          dispatcher.OnSyncResumed();
        else
          dispatcher.OnDeviceNameChanged(in.piece().c_str());
        for (Client& c : clients) c.events_after++;
        break;
      }
      case 2: {
        const uint64_t ms = uint64_t{in.byte()} * 500;
        core_.clock->advance_ms(static_cast<int64_t>(ms));
        for (Client& c : clients) c.ms_after += ms;
        fuzz::turn();
        break;
      }
      case 3: {
        if (clients.empty()) break;
        Client& c = clients[in.byte() % clients.size()];
        if (c.web) take_answer(c);
        c.web.reset();
        break;
      }
      default: settle_and_read(clients); break;
    }
  }
  settle_and_read(clients);
  // Past the time limit every client still there has its answer.
  core_.clock->advance_ms(SyncApiEvents::EventDispatcher::kWaitMs + 1000);
  for (Client& c : clients) c.ms_after += SyncApiEvents::EventDispatcher::kWaitMs + 1000;
  settle_and_read(clients);
  settle_and_read(clients);
  for (Client& c : clients) CHECK(!c.web || c.answered);
  clients.clear();
  CHECK(fuzz::web_connections_gone());
  fuzz::settle(1);
  CHECK(dispatcher.WaiterCount() == 0);
  return 0;
}
