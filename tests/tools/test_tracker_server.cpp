// The test tracker (see test_tracker_server.h).
#include "tests/tools/test_tracker_server.h"

#include <algorithm>

#include "foundation/Clock.h"
#include "foundation/bencoding.h"
#include "net/SyncSocket.h"
#include "net/Transports.h"
#include "net/VirtualSocket.h"
#include "net/network.h"

namespace {

// The tracker that AcceptZrt hands zRT carriers to. Start sets it when asked for zRT and that same
// tracker's Stop clears it, so at most one tracker per process takes them.
TestTracker* g_zrt_tracker = nullptr;

std::string compact(const SockAddr& a) {
  uint8_t bytes[SockAddr::kCompactMax];
  size_t n = a.to_compact(bytes, true);
  return std::string(reinterpret_cast<const char*>(bytes), n);
}

// Returns the string value under `key`, or an empty string when the key is missing or not a
// string. So a request without "share" or "peer" records empty ones, and one without "m" fails the
// get_peers check.
std::string bytes_of(const BencEntity& d, const char* key) {
  const BencEntity* e = d.find(key);
  size_t n = 0;
  const char* p = e && e->is_string() ? e->get_bytes(&n) : nullptr;
  return p ? std::string(p, n) : std::string();
}

}  // namespace

// Each connection adds itself to its tracker's conns_ when built. Every framed message goes to
// Answer, and a message is sent back only when Answer sets its reply flag.
class TestTrackerConn : public SyncMessageSocket {
 public:
  TestTrackerConn(TestTracker* tracker, bool zrt) : tracker_(tracker), zrt_(zrt) {
    set_detection_mode(DETECT_UNKNOWN);
    SetReadingEnabled(true);
    tracker_->conns_.push_back(this);
  }
  ~TestTrackerConn() override { Forget(); }
  // After Forget the connection is out of conns_ and ignores further messages. A second call does
  // nothing, so the destructor can call it again after DropConnections has.
  void Forget() {
    if (!tracker_) return;
    std::erase(tracker_->conns_, this);
    tracker_ = nullptr;
  }
  void OnMessage(const uint8_t* body, size_t len) override {
    if (!tracker_) return;
    bool reply = false;
    std::string answer =
        tracker_->Answer(std::string(reinterpret_cast<const char*>(body), len), get_peer_addr(), zrt_, &reply);
    if (reply) SendMessage(answer.data(), answer.size());
  }

 private:
  TestTracker* tracker_;
  bool zrt_;
};

class TestTrackerListener : public Socket {
 public:
  explicit TestTrackerListener(TestTracker* tracker) : tracker_(tracker) {}
  void on_event(uint32_t) override { mark_dirty(); }
  uint32_t get_event_mask() override { return kEvRead; }
  // Accepts every pending connection until accept fails, each becoming a TCP tracker connection.
  // It then clears the dirty flag and asks for read events again.
  bool process() override {
    SockAddr remote;
    int fd;
    while ((fd = accept(&remote)) >= 0) (new TestTrackerConn(tracker_, false))->attach(fd);
    clear_flags(kSockDirty);
    set_interest(true, false);
    return false;
  }

 private:
  TestTracker* tracker_;
};

TestTracker::TestTracker() = default;

TestTracker::~TestTracker() { Stop(); }

bool TestTracker::Start(const SockAddr& at, bool zrt) {
  NetworkLock lock;
  listener_ = new TestTrackerListener(this);
  // On failure listener_ stays null, so address() reports any address.
  if (!listener_->listen_on(at)) {
    delete listener_;
    listener_ = nullptr;
    return false;
  }
  listener_->set_interest(true, false);
  at_ = at;
  // Keeps the port actually bound, so a requested port 0 becomes the free port that was picked.
  at_.port = static_cast<uint16_t>(listener_->listening_port());
  if (zrt) g_zrt_tracker = this;
  return true;
}

void TestTracker::Stop() {
  NetworkLock lock;
  // Cleared first, so no zRT carrier gets a connection while this tracker closes.
  if (g_zrt_tracker == this) g_zrt_tracker = nullptr;
  DropConnections();
  if (listener_) {
    listener_->close(false);
    delete listener_;
    listener_ = nullptr;
  }
}

void TestTracker::DropConnections() {
  NetworkLock lock;
  // Iterates over a copy, because Forget erases from conns_ during the loop.
  std::vector<TestTrackerConn*> all = conns_;
  for (TestTrackerConn* c : all) {
    c->Forget();
    c->Close();
  }
}

void TestTracker::SetAnswering(bool on) {
  std::lock_guard<std::mutex> g(mutex_);
  answering_ = on;
}

void TestTracker::SetAnswerMaker(std::function<std::string(const Request&)> maker) {
  std::lock_guard<std::mutex> g(mutex_);
  maker_ = std::move(maker);
}

void TestTracker::SetObserver(std::function<void(const Request&)> observer) {
  std::lock_guard<std::mutex> g(mutex_);
  observer_ = std::move(observer);
}

SockAddr TestTracker::address() const {
  NetworkLock lock;
  return listener_ ? at_ : SockAddr::any();
}

std::vector<TestTracker::Request> TestTracker::requests() const {
  std::lock_guard<std::mutex> g(mutex_);
  return requests_;
}

size_t TestTracker::connection_count() const {
  NetworkLock lock;
  return conns_.size();
}

void TestTracker::AcceptZrt(std::unique_ptr<VirtualSocket> carrier, const SockAddr&) {
  NetworkLock lock;
  if (!g_zrt_tracker) return;  // the carrier closes
  auto* c = new TestTrackerConn(g_zrt_tracker, true);
  carrier->set_socket(c);
  c->attach_carrier(std::move(carrier), transport_socket_flag(kTransportZrt));
}

std::string TestTracker::Answer(const std::string& body, const SockAddr& from, bool zrt, bool* reply) {
  BencEntity request;
  *reply = false;
  // Anything but one whole bencoded dict whose "m" is "get_peers" is ignored without being
  // recorded. Trailing bytes after the dict fail the end check.
  if (request.parse(body.data(), body.data() + body.size()) != body.data() + body.size() || !request.is_dict() ||
      bytes_of(request, "m") != "get_peers")
    return std::string();
  Request r{bytes_of(request, "share"), bytes_of(request, "peer"), from, zrt};
  std::lock_guard<std::mutex> g(mutex_);
  requests_.push_back(r);
  // Recording and the observer come before the answering check, so requests made while muted still
  // show up.
  if (observer_) observer_(r);
  if (!answering_) return std::string();
  *reply = true;
  if (maker_) return maker_(r);
  // Where others reach the device: the address its connection came from,
  // at the port it says peers should use.
  SockAddr seen = from;
  const int64_t lp = request.get_int64("lp", 0);
  if (lp > 0 && lp <= 65535) seen.port = static_cast<uint16_t>(lp);
  // The share's entry is made even when the peer id is not 20 bytes. Such an asker is not stored,
  // but it still gets the other devices.
  std::map<std::string, Device>& devices = shares_[r.share];
  // Asking again replaces the device's stored address and "la".
  if (r.peer.size() == 20) devices[r.peer] = Device{seen, bytes_of(request, "la")};

  BencEntity answer;
  answer.init_dict();
  answer.set_string("m", "peers");
  answer.set_string("share", r.share.data(), static_cast<int64_t>(r.share.size()));
  answer.set_int64("time", get_wall_seconds());
  if (from.is_v4()) {
    SockAddr v4 = SockAddr::from_ip4(from.get_ip4(), from.port);
    const std::string ea = compact(v4);
    answer.set_string("ea", ea.data(), static_cast<int64_t>(ea.size()));
  }
  BencEntity* peers = answer.set_list("peers");
  // The map keeps ids in byte order, so peers are listed sorted by id, and the asker is left out.
  for (const auto& [id, device] : devices) {
    if (id == r.peer) continue;
    BencEntity* e = peers->list_append_dict();
    e->set_string("p", id.data(), static_cast<int64_t>(id.size()));
    SockAddr a =
        device.address.is_v4() ? SockAddr::from_ip4(device.address.get_ip4(), device.address.port) : device.address;
    const std::string ca = compact(a);
    e->set_string("a", ca.data(), static_cast<int64_t>(ca.size()));
    if (!device.local.empty()) e->set_string("la", device.local.data(), static_cast<int64_t>(device.local.size()));
  }
  size_t n = 0;
  char* bytes = answer.serialize(&n);
  // A null buffer from serialize gives an empty answer, which is still sent because reply was
  // already set.
  std::string out(bytes ? bytes : "", bytes ? n : 0);
  free(bytes);
  return out;
}
