// Framed message sockets: cutting the stream into messages, partial messages,
// the size limit checked before anything is allocated, pausing delivery,
// holding the reading back (back-pressure), bytes sent before the connection
// is up, and the events an observable socket carries to the sync thread.
#include "net/SyncSocket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "net/kevhandler.h"
#include "platform/SocketOps.h"
#include "tests/net/net_support.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's allocation hooks (GCC ships no header for them).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));
#endif

using nettest::Framed;
using nettest::Listener;
using nettest::run_turns;
using nettest::run_until;

namespace {

// A framed socket on one end of a socket pair; the test writes raw bytes
// into the other end.
struct PairedFramed {
  Framed* s = new Framed;
  int peer = -1;
  TcpSocketHold hold;  // keeps a closed socket around to be looked at

  PairedFramed() : hold(s) {
    int fds[2];
    EXPECT_EQ(os_socketpair(fds), 0);
    NetworkLock lock;
    s->attach(fds[0]);
    peer = fds[1];
  }
  ~PairedFramed() {
    if (peer >= 0) close(peer);
    hold.release();
    NetworkLock lock;
    delete s;
  }
  void feed(const std::string& bytes) {
    ASSERT_EQ(send(peer, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    // Done when the kernel holds nothing more for the socket and it has
    // processed what it read (or it closed).
    ASSERT_TRUE(run_until([&] { return s->fd() < 0 || (os_bytes_readable(s->fd()) == 0 && !s->is_dirty()); }));
  }
};

std::string frame(const std::string& body) {
  uint32_t n = static_cast<uint32_t>(body.size());
  std::string out = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)};
  return out + body;
}

// The largest single allocation while watching (sanitizer builds only).
struct AllocationWatch {
  static inline bool on = false;
  static inline size_t largest = 0;
#if defined(__SANITIZE_ADDRESS__)
  static void note(const volatile void*, size_t size) {
    if (on && size > largest) largest = size;
  }
  static void ignore(const volatile void*) {}
#endif
  AllocationWatch() {
#if defined(__SANITIZE_ADDRESS__)
    static bool installed = __sanitizer_install_malloc_and_free_hooks(note, ignore) != 0;
    (void)installed;
#endif
    largest = 0;
    on = true;
  }
  ~AllocationWatch() { on = false; }
  static bool available() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#else
    return false;
#endif
  }
};

}  // namespace

TEST(SyncMessageSocket, TheStreamIsCutIntoMessagesAndEmptyFramesAreKeepAlives) {
  PairedFramed p;
  std::string stream = std::string("\0\0\0\3abc\0\0\0\0\0\0\0\1x", 16);
  p.feed(stream);
  NetworkLock lock;
  // Three frames are read; the empty one is a keep-alive and delivers nothing.
  EXPECT_EQ(p.s->messages, (std::vector<std::string>{"abc", "x"}));
  EXPECT_EQ(p.s->received_size(), 0u);
  EXPECT_EQ(p.s->errors, 0);
}

TEST(SyncMessageSocket, APartialMessageCompletesLater) {
  PairedFramed p;
  p.feed(std::string("\0\0\0\5ab", 6));
  {
    NetworkLock lock;
    EXPECT_TRUE(p.s->messages.empty());
  }
  for (char c : std::string("cde")) p.feed(std::string(1, c));
  p.feed(frame("next"));
  NetworkLock lock;
  EXPECT_EQ(p.s->messages, (std::vector<std::string>{"abcde", "next"}));
}

TEST(SyncMessageSocket, ALengthAboveTheLimitClosesWithoutAllocating) {
  struct Case {
    const char* name;
    std::string head;
    bool refused;
  };
  const Case cases[] = {
      {"limit + 1", std::string("\x02\x00\x00\x01", 4), true},
      {"4 GiB - 1", std::string("\xFF\xFF\xFF\xFF", 4), true},
      {"exactly the limit", std::string("\x02\x00\x00\x00", 4), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PairedFramed p;
    {
      AllocationWatch watch;
      p.feed(c.head);
    }
    if (AllocationWatch::available()) {
      if (c.refused)
        EXPECT_LT(AllocationWatch::largest, size_t{1} << 20);
      else
        EXPECT_GE(AllocationWatch::largest, size_t{32} << 20);  // the watch sees allocations
    }
    NetworkLock lock;
    EXPECT_EQ(p.s->state(), c.refused ? kTcpClosed : kTcpConnected);
    EXPECT_EQ(p.s->errors, c.refused ? 1 : 0);
    EXPECT_TRUE(p.s->messages.empty());
  }
}

TEST(SyncMessageSocket, PausedReadingKeepsLaterMessagesQueued) {
  PairedFramed p;
  {
    NetworkLock lock;
    p.s->pause_after_first = true;
  }
  p.feed(frame("one") + frame("two") + frame("three"));
  {
    NetworkLock lock;
    EXPECT_EQ(p.s->messages, (std::vector<std::string>{"one"}));
    EXPECT_GT(p.s->received_size(), 0u);
    p.s->pause_after_first = false;
  }
  p.s->SetReadingEnabled(true);
  run_turns(2);
  NetworkLock lock;
  EXPECT_EQ(p.s->messages, (std::vector<std::string>{"one", "two", "three"}));
}

// While its reading is held the socket takes nothing more from the
// connection: the peer's bytes stay in the system's buffers, however much
// it sends. Released, it reads on, and the messages sent before the peer
// closed are all delivered before the close ends it.
TEST(SyncMessageSocket, HeldReadingLeavesThePeersBytesUnread) {
  PairedFramed p;
  {
    NetworkLock lock;
    p.s->hold_after_each = true;
  }
  p.feed(frame("first"));
  const std::string body(8000, 'b');
  std::string stream;
  for (int i = 0; i < 10; i++) stream += frame(body);
  ASSERT_EQ(send(p.peer, stream.data(), stream.size(), 0), static_cast<ssize_t>(stream.size()));
  close(p.peer);
  p.peer = -1;
  run_turns(20);
  {
    NetworkLock lock;
    EXPECT_EQ(p.s->messages, std::vector<std::string>{"first"});
    EXPECT_TRUE(p.s->reading_held());
    EXPECT_EQ(p.s->received_size(), 0u);
    EXPECT_EQ(os_bytes_readable(p.s->fd()), static_cast<int64_t>(stream.size()));
    EXPECT_NE(p.s->state(), kTcpClosed);
    EXPECT_EQ(p.s->errors, 0);
    p.s->hold_after_each = false;
    p.s->HoldReading(false);
  }
  ASSERT_TRUE(run_until([&] { return p.s->errors > 0; }));
  NetworkLock lock;
  EXPECT_EQ(p.s->received, 11);
  EXPECT_EQ(p.s->state(), kTcpClosed);
}

TEST(SyncMessageSocket, ThePeersCloseEndsItWithAnError) {
  PairedFramed p;
  p.feed(frame("last"));
  close(p.peer);
  p.peer = -1;
  ASSERT_TRUE(run_until([&] { return p.s->errors > 0; }));
  NetworkLock lock;
  EXPECT_EQ(p.s->messages, (std::vector<std::string>{"last"}));
  EXPECT_EQ(p.s->state(), kTcpClosed);
}

TEST(SyncBaseSocket, BytesSentBeforeTheConnectionGoFirst) {
  Framed* receiver = nullptr;
  Listener listener([&] { return receiver = new Framed; });
  ASSERT_TRUE(listener.open());
  auto* sender = new Framed;
  sender->Connect(listener.address(), kTransportTcp);
  sender->SendMessage("early", 5);
  EXPECT_EQ(sender->pending_send_size(), 9u);
  ASSERT_TRUE(run_until([&] { return sender->state() == kTcpConnected; }));
  sender->SendMessage("late", 4);
  ASSERT_TRUE(run_until([&] { return receiver && receiver->messages.size() == 2; }));
  NetworkLock lock;
  EXPECT_EQ(receiver->messages, (std::vector<std::string>{"early", "late"}));
  EXPECT_EQ(sender->target(), listener.address());
  delete sender;
}

namespace {

std::vector<ObservableSocket::SocketEventMessage*> g_posted;

class Recorder : public ObservableSocket::EventsListener {
 public:
  void OnSocketError(ObservableSocket*, int32_t code) override { log.push_back("error " + std::to_string(code)); }
  void OnSocketConnected(ObservableSocket*) override { log.push_back("connected"); }
  void OnSocketMessage(ObservableSocket*, const Vector<uint8_t>& data) override {
    log.push_back("message " + std::string(reinterpret_cast<const char*>(data.begin()), data.size()));
  }
  void OnSocketEvent(ObservableSocket*, int32_t kind) override { log.push_back("event " + std::to_string(kind)); }
  std::vector<std::string> log;
};

class Observed : public ObservableSocket {
 public:
  Observed() {
    set_detection_mode(DETECT_UNKNOWN);
    SetReadingEnabled(true);
  }
};

}  // namespace

TEST(ObservableSocket, EventsTravelAsMessagesThatHoldTheSocket) {
  ObservableSocket::set_poster(
      [](SyncThreadMessage* m) { g_posted.push_back(static_cast<ObservableSocket::SocketEventMessage*>(m)); });
  Listener listener([] { return new Framed; });
  ASSERT_TRUE(listener.open());
  Recorder recorder;
  auto* s = new Observed;
  s->set_listener(&recorder);
  s->Connect(listener.address(), kTransportTcp);
  ASSERT_TRUE(run_until([&] { return s->state() == kTcpConnected && listener.last; }));
  static_cast<Framed*>(listener.last)->SendMessage("hi", 2);
  ASSERT_TRUE(run_until([&] { return g_posted.size() == 3; }));
  {
    NetworkLock lock;
    EXPECT_EQ(s->hold_count(), 3);
  }
  s->Close();
  {
    NetworkLock lock;
    EXPECT_EQ(s->state(), kTcpClosed);
  }
  run_turns(2);  // still held by the four messages: not destroyed
  ASSERT_EQ(g_posted.size(), 4u);
  for (auto* m : g_posted) {
    m->Execute();
    delete m;
  }
  g_posted.clear();
  EXPECT_EQ(recorder.log,
            (std::vector<std::string>{"event 0", "event 1", "connected", "event 3", "message hi", "event 6"}));
  ObservableSocket::set_poster(nullptr);
  bool gone = false;
  EXPECT_TRUE(run_until([&] {
    gone = true;
    for (size_t i = 0; i < socket_table_size(); i++)
      if (socket_table_at(i) == s) gone = false;
    return gone;
  }));
}
