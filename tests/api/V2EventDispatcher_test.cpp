// The API event dispatcher with parked requests on socket pairs and the
// clock moved by the test: one event record per produced type with its
// fields, the kept-event bound, a client holding the newest id, the id wrap,
// no listening before the first park, no events of a service folder, a
// client that left, the empty answer after the time limit (also when no
// event was ever kept) and the oldest of one waiter too many.
// A record built while another thread delivers under the network lock does
// not deadlock.
#include "api/V2EventDispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "files/SyncFileEntry.h"
#include "foundation/BencJson.h"
#include "foundation/Clock.h"
#include "identity/AccessRequest.h"
#include "runtime/CoreLock.h"
#include "sync/PeerID.h"
#include "sync/SyncFolder.h"
#include "tests/http/http_support.h"
#include "tests/identity/test_identities.h"

using httptest::answers;
using httptest::attach;
using httptest::turns;

namespace {

class Folder : public SyncFolder {
 public:
  Folder(const char* path, bool service, uint64_t id) : SyncFolder(path, key(), 0, id) { is_service_folder_ = service; }
  static std::shared_ptr<FolderKey> key() {
    static std::shared_ptr<FolderKey> k = CreateUnmanagedFolderKey(SyncSecret::GenerateV2().c_str());
    return k;
  }
};

// A parked request's connection: it leaves the dispatcher when its socket
// goes, as the API connection does.
class EventsConnection : public HttpConnection {
 public:
  explicit EventsConnection(SyncApiEvents::EventDispatcher* d)
      : HttpConnection(SockAddr::parse("127.0.0.1:40002")), dispatcher_(d) {}

 protected:
  void handle_request() override {}
  void on_detach(int32_t) override { dispatcher_->RemoveWaiter(this); }

 private:
  SyncApiEvents::EventDispatcher* dispatcher_;
};

struct Client {
  int fd = -1;
  EventsConnection* connection = nullptr;
  void close_end() {
    if (fd >= 0) close(fd);
    fd = -1;
    turns(5);
  }
  ~Client() { close_end(); }
};

// What the client has received so far, without waiting.
std::string received(int fd) {
  turns(3);
  std::string got;
  char buf[65536];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

struct Answer {
  std::string status;
  int64_t id = -1;
  std::vector<BencEntity> events;  // as answered, newest first
  std::string path;                // what the route put in the reply
};

std::string body_of(const std::string& got) {
  size_t end = got.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : got.substr(end + 4);
}

Answer parse(const std::string& got) {
  Answer a;
  a.status = httptest::status_line(got);
  std::string body = body_of(got);
  BencJson json(body.data(), static_cast<int64_t>(body.size()));
  BencEntity* doc = json.result().list_at(0);
  if (!doc) return a;
  a.path = doc->get_string("path").c_str();
  BencEntity* data = doc->get_dict("data");
  if (!data) return a;
  a.id = data->get_int64("id", -1);
  BencEntity* list = data->get_list("events");
  for (int64_t i = 0; list && i < list->list_size(); i++) a.events.push_back(*list->list_at(i));
  return a;
}

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registrations = 0;
    d.SetRegistrar([](SyncCoreListener*) {
      registrations++;
      return true;
    });
  }

  std::unique_ptr<Client> Park(int64_t last_id) {
    auto c = std::make_unique<Client>();
    c->connection = new EventsConnection(&d);
    c->fd = attach(c->connection);
    BencEntity reply;
    reply.init_dict();
    reply.set_string("path", "/api/v2/events", -1);
    NetworkLock lock;
    EXPECT_EQ(d.AddWaiter(c->connection, reply, last_id), 0);
    return c;
  }
  void Deliver() {
    NetworkLock lock;
    d.DeliverEvents();
  }
  Answer Next(Client& c) { return parse(answers(c.fd, 1)); }

  static int registrations;
  V2EventDispatcher d;
  Folder user{"/data/Photos", false, 11};
  Folder service{"/data/.master", true, 12};
};
int DispatcherTest::registrations = 0;

PeerID peer_id(uint8_t first) {
  uint8_t bytes[PeerID::kSize] = {first};
  return PeerID(bytes);
}

}  // namespace

TEST_F(DispatcherTest, OneRecordPerProducedType) {
  SyncFileEntry entry(
      *Folder::key(),
      [] {
        PathVector p;
        p.tokens.emplace_back("docs");
        p.tokens.emplace_back("a.txt");
        return p;
      }(),
      "/data/Photos", SyncFileEntry::kFile);
  PeerID owner = peer_id(9);
  const std::string base32 = owner.ToBase32().c_str();
  std::shared_ptr<AccessRequest> request;
  {
    CoreLock lock;
    request = std::make_shared<AccessRequest>(&user, ident_test::user(1), 2, 2, SockAddr::parse("10.0.0.2:3000"),
                                              qstring("Cinvite"));
  }

  struct Row {
    int type;
    std::function<void()> raise;
    std::vector<std::string> fields;  // "key=value" for texts and numbers, "key" for present
  };
  const std::vector<Row> rows = {
      {2, [&] { d.OnSyncPaused(); }, {}},
      {3, [&] { d.OnSyncResumed(); }, {}},
      {4, [&] { d.OnDeviceNameChanged("laptop"); }, {"newname=laptop"}},
      {6, [&] { d.OnSyncFolderAdded(&user); }, {"folder"}},
      {7, [&] { d.OnSyncFolderDestroyed(&user); }, {"folder"}},
      {8, [&] { d.OnSyncFolderRemoved(&user, true); }, {"folder", "fromalldevices=1"}},
      {9, [&] { d.OnSyncFolderPermissionChanged(&user); }, {"folder"}},
      {12, [&] { d.OnSyncFolderPaused(&user); }, {"folder"}},
      {13, [&] { d.OnSyncFolderResumed(&user); }, {"folder"}},
      {14, [&] { d.OnSyncFolderMoved(&user); }, {"folder"}},
      {20, [&] { d.OnLocalFileAdded("docs/a.txt", &user); }, {"path=docs/a.txt", "folder"}},
      {21, [&] { d.OnLocalFileChanged("docs/a.txt", &user); }, {"path=docs/a.txt", "folder"}},
      {22, [&] { d.OnLocalFileRemoved("docs/a.txt", &user); }, {"path=docs/a.txt", "folder"}},
      {23, [&] { d.OnRemoteFileAdded(&entry, &user, owner); }, {"path=docs/a.txt", "peerid=" + base32, "folder"}},
      {24, [&] { d.OnRemoteFileChanged(&entry, &user, owner); }, {"path=docs/a.txt", "peerid=" + base32, "folder"}},
      {25, [&] { d.OnRemoteFileRemoved(&entry, &user, owner); }, {"path=docs/a.txt", "peerid=" + base32, "folder"}},
      {26, [&] { d.OnFileDownloadCompleted(&entry, &user); }, {"folder"}},  // no tree node: no "file"
      {27, [&] { d.OnNewAccessRequest(request); }, {"request"}},
      {28, [&] { d.OnAccessRequestDeleted(request); }, {"request"}},
      {29, [&] { d.OnRequestStateChanged(request); }, {"request"}},
      {30, [&] { d.OnRequestApproved(&user); }, {"folder"}},
      {31, [&] { d.OnRequestRejected(&user); }, {"folder"}},
      {32, [&] { d.OnRequestExpired(&user); }, {"folder"}},
      {33, [&] { d.OnNewShareAdded(&user, 0, true); }, {"error=0", "readonly=1", "folder"}},
      {33, [&] { d.OnNewShareAdded(nullptr, 5, false); }, {"error=5", "readonly=0"}},
      {34, [&] { d.OnLinkShareAdded(&user, 0); }, {"error=0", "folder"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.type);
    uint32_t before = d.LastId();
    auto c = Park(-1);
    row.raise();
    Deliver();
    Answer a = Next(*c);
    EXPECT_EQ(a.status, "HTTP/1.1 200 OK");
    EXPECT_EQ(a.path, "/api/v2/events");
    ASSERT_EQ(a.events.size(), 1u);
    BencEntity& e = a.events[0];
    EXPECT_EQ(e.get_int64("id"), (before + 1) % SyncApiEvents::EventDispatcher::kIdModulus);
    EXPECT_EQ(a.id, e.get_int64("id"));
    EXPECT_EQ(e.get_int64("type"), row.type);
    EXPECT_EQ(e.get_string("typename"), V2EventDispatcher::TypeName(row.type));
    // id, type, typename and the type's own fields, nothing else.
    ASSERT_NE(e.dict_items(), nullptr);
    EXPECT_EQ(e.dict_items()->size(), 3 + static_cast<int64_t>(row.fields.size()));
    for (const std::string& f : row.fields) {
      size_t eq = f.find('=');
      std::string key = f.substr(0, eq);
      BencEntity* v = e.find(key.c_str());
      ASSERT_NE(v, nullptr) << key;
      if (eq == std::string::npos) continue;
      std::string want = f.substr(eq + 1);
      std::string got = v->is_string() ? std::string(v->get_bytes())
                        : v->is_int()  ? std::to_string(v->as_int64())
                                       : std::string(v->as_bool() ? "1" : "0");
      EXPECT_EQ(got, want) << key;
    }
    if (BencEntity* folder = e.get_dict("folder")) {
      EXPECT_EQ(folder->get_string("path"), "/data/Photos");
    }
    // The request's record as the lists show it; never its invitation key.
    if (BencEntity* r = e.get_dict("request")) {
      EXPECT_EQ(r->get_string("ip"), "10.0.0.2");
      EXPECT_TRUE(r->get_json_bool("pending"));
      EXPECT_EQ(r->get_dict("user_identity")->get_string("fingerprint"), ident_test::user(1)->GetId());
      EXPECT_EQ(r->find("invite"), nullptr);
    }
  }
  EXPECT_EQ(V2EventDispatcher::TypeName(19), "UNKNOWN(19)");
  EXPECT_EQ(V2EventDispatcher::TypeName(35), "UNKNOWN(35)");
}

TEST_F(DispatcherTest, WhatAParkedRequestGets) {
  // Nothing is heard before the first park; the first park registers once.
  EXPECT_EQ(registrations, 0);
  d.SetLastId(1000);
  auto first = Park(-1);
  auto second = Park(-1);
  EXPECT_EQ(registrations, 1);
  // Parking with no id, then pausing: one event, one past the last id.
  d.OnSyncPaused();
  Deliver();
  for (Client* c : {first.get(), second.get()}) {
    Answer a = Next(*c);
    ASSERT_EQ(a.events.size(), 1u);
    EXPECT_EQ(a.events[0].get_string("typename"), "EVENT_SYNC_PAUSED");
    EXPECT_EQ(a.events[0].get_int64("id"), 1001);
    EXPECT_EQ(a.id, 1001);
  }
  EXPECT_EQ(d.WaiterCount(), 0u);

  // Twenty-five events unseen: the newest twenty, newest first.
  for (int i = 0; i < 25; i++) d.OnLocalFileAdded(("f" + std::to_string(i)).c_str(), &user);
  EXPECT_EQ(d.EventCount(), SyncApiEvents::EventDispatcher::kMaxEvents);
  auto behind = Park(1001);
  Deliver();
  Answer all = Next(*behind);
  ASSERT_EQ(all.events.size(), 20u);
  EXPECT_EQ(all.events.front().get_string("path"), "f24");
  EXPECT_EQ(all.events.back().get_string("path"), "f5");
  EXPECT_EQ(all.id, 1026);

  // An id from elsewhere (an earlier run, or out of range) gets all kept.
  auto stranger = Park(5000000000LL);
  Deliver();
  EXPECT_EQ(Next(*stranger).events.size(), 20u);

  // Holding the newest id: it waits for the next event, and gets only that.
  auto current = Park(1026);
  Deliver();
  EXPECT_EQ(received(current->fd), "");
  d.OnSyncResumed();
  Deliver();
  Answer next = Next(*current);
  ASSERT_EQ(next.events.size(), 1u);
  EXPECT_EQ(next.events[0].get_int64("id"), 1027);

  // Service folders make no events.
  size_t kept = d.EventCount();
  uint32_t last = d.LastId();
  d.OnLocalFileAdded("x", &service);
  d.OnSyncFolderPaused(&service);
  d.OnFileDownloadCompleted(nullptr, &service);
  EXPECT_EQ(d.LastId(), last);
  EXPECT_EQ(d.EventCount(), kept);

  // Ids wrap from 2147483646 to 0.
  d.SetLastId(2147483645);
  d.OnSyncResumed();
  auto wrap = Park(-1);
  d.OnSyncPaused();
  Deliver();
  Answer w = Next(*wrap);
  ASSERT_EQ(w.events.size(), 1u);
  EXPECT_EQ(w.events[0].get_int64("id"), 0);
}

TEST_F(DispatcherTest, TimeLimitBoundAndClientsThatLeft) {
  FakeClock clock;
  // No event was ever kept: the waiter waits, also with an id, until its time
  // is up; then it gets an empty list and the current id.
  d.SetLastId(77);
  auto waiting = Park(3);
  Deliver();
  clock.advance_seconds(59);
  Deliver();
  EXPECT_EQ(received(waiting->fd), "");
  clock.advance_seconds(1);
  Deliver();
  Answer empty = Next(*waiting);
  EXPECT_EQ(empty.status, "HTTP/1.1 200 OK");
  EXPECT_TRUE(empty.events.empty());
  EXPECT_EQ(empty.id, 77);
  EXPECT_EQ(d.WaiterCount(), 0u);

  // Sixty-four may wait; one more answers the oldest at once, empty.
  std::vector<std::unique_ptr<Client>> clients;
  for (size_t i = 0; i < SyncApiEvents::EventDispatcher::kMaxWaiters + 1; i++) clients.push_back(Park(-1));
  EXPECT_EQ(d.WaiterCount(), SyncApiEvents::EventDispatcher::kMaxWaiters);
  Answer oldest = Next(*clients.front());
  EXPECT_TRUE(oldest.events.empty());
  EXPECT_EQ(oldest.id, 77);
  EXPECT_EQ(received(clients[1]->fd), "");

  // Clients that close while parked: nothing is written to them, and the
  // others still get the event.
  clients[1]->close_end();
  clients[2]->close_end();
  d.OnSyncPaused();
  Deliver();
  EXPECT_EQ(d.WaiterCount(), 0u);
  for (size_t i = 3; i < clients.size(); i++) EXPECT_EQ(Next(*clients[i]).events.size(), 1u) << i;
}

// A folder's record reads state under the network lock, and delivery runs
// with the network lock held: a record built under the dispatcher's own lock
// deadlocked against a delivery on another thread. Both run here at once; a
// watchdog turns a deadlock into a failure instead of a hung run.
TEST_F(DispatcherTest, RaisingWhileDeliveringUnderTheNetworkLock) {
  constexpr int kRounds = 2000;
  std::atomic<int> done{0};
  std::thread raiser([&] {
    for (int i = 0; i < kRounds; i++) d.OnSyncFolderPaused(&user);
    done++;
  });
  std::thread deliverer([&] {
    for (int i = 0; i < kRounds; i++) Deliver();
    done++;
  });
  for (int waited_ms = 0; done < 2; waited_ms += 10) {
    if (waited_ms > 120000) {
      fprintf(stderr, "raising and delivering deadlocked\n");
      std::abort();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  raiser.join();
  deliverer.join();
  EXPECT_EQ(d.EventCount(), SyncApiEvents::EventDispatcher::kMaxEvents);
}
