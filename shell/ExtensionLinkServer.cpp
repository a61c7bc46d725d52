// The file-manager link's socket (see ExtensionLinkServer.h).
#include "shell/ExtensionLinkServer.h"

#include <cerrno>
#include <cstring>

#include "foundation/Clock.h"
#include "foundation/qvlog.h"
#include "foundation/strfmt.h"
#include "platform/LocalSocket.h"

namespace {

// Log category passed to every log_info call of this link.
constexpr uint32_t kLogLink = 0x8000;

// The clock as a signed 64-bit count, so deadlines can be subtracted from it and the difference
// can go negative.
int64_t now_ms() { return static_cast<int64_t>(get_milliseconds()); }

// Each byte is cast to uint8_t before shifting, so a char with its top bit set does not
// sign-extend into the upper bits. Example: bytes 00 00 01 02 give 258.
uint32_t read_be32(const char* p) {
  return static_cast<uint32_t>(static_cast<uint8_t>(p[0])) << 24 |
         static_cast<uint32_t>(static_cast<uint8_t>(p[1])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(p[2])) << 8 | static_cast<uint32_t>(static_cast<uint8_t>(p[3]));
}

}  // namespace

// The linker's Post is bound to Send, so everything the linker publishes is framed and written to
// every connected client, on whichever thread called into the linker.
ExtensionLinkServer::ExtensionLinkServer(ExtensionStatusSource* source, int message_wait_ms)
    : linker_(source, [this](const char* name, const BencEntity* payload) { Send(name, payload); }),
      message_wait_ms_(message_wait_ms) {}

ExtensionLinkServer::~ExtensionLinkServer() { Stop(); }

// IsEnabled counts in seconds, so the millisecond clock is divided by 1000.
bool ExtensionLinkServer::ExtensionAlive() const { return linker_.IsEnabled(now_ms() / 1000); }

qstring ExtensionLinkServer::SocketPath(const char* storage_folder) {
  // A null storage folder is passed on as the empty string.
  return string_fmt("%s/extension.sock", local_socket_folder(storage_folder ? storage_folder : "").c_str());
}

bool ExtensionLinkServer::Start(const qstring& path) {
  // Already listening: nothing is opened twice and the call still succeeds.
  if (listener_.fd >= 0) return true;
  const char* slash = strrchr(path.c_str(), '/');
  // The folder is the text before the last slash: "/a/b/extension.sock" gives "/a/b". A path with
  // no slash uses ".".
  const qstring folder = slash ? qstring(path.c_str(), static_cast<size_t>(slash - path.c_str())) : qstring(".");
  if (int e = local_listener_open(&listener_, folder.c_str(), path.c_str())) {
    log_error("File-manager link: can't listen at %s: %S", path.c_str(), strerror(e));
    return false;
  }
  // The linker is running before Serve first calls its Tick and DueMs.
  linker_.Start(now_ms());
  thread_ = std::thread([this] { Serve(); });
  return true;
}

void ExtensionLinkServer::Stop() {
  // With no listener there is nothing to stop, so Stop may run twice: once explicitly and again
  // from the destructor.
  if (listener_.fd < 0) return;
  // Wakes Serve's wait through the stop descriptor (ready[0]). The join comes before the clients
  // and listener are closed, so Serve never waits on a closed descriptor.
  local_listener_wake(listener_);
  if (thread_.joinable()) thread_.join();
  linker_.Stop();
  {
    std::lock_guard<std::mutex> lock(clients_mutex_);
    for (Client& c : clients_) local_close(c.fd);
    clients_.clear();
  }
  local_listener_close(&listener_);
}

void ExtensionLinkServer::Send(const char* name, const BencEntity* payload) {
  const qstring message = FinderExtensionLinker::Encode(name, payload);
  // Frame: a 4-byte big-endian length, then the message. A 300-byte message gets the header 00 00
  // 01 2C.
  const uint32_t n = static_cast<uint32_t>(message.size());
  std::string frame = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)};
  frame.append(message.c_str(), message.size());
  // The lock is held across every write, so the client list cannot change mid-send. Each write is
  // given message_wait_ms_.
  std::lock_guard<std::mutex> lock(clients_mutex_);
  for (Client& c : clients_) {
    if (c.fd < 0) continue;
    if (local_write_all(c.fd, frame.data(), frame.size(), message_wait_ms_) != 0) {
      // A plugin that does not read is cut off: its socket ends both ways,
      // so the loop reads the end and closes it.
      local_shut_down(c.fd);
    }
  }
}

bool ExtensionLinkServer::Drain(Client& client) {
  for (;;) {
    // Fewer than 4 bytes: the length is not known yet, so keep waiting.
    if (client.in.size() < 4) return true;
    const uint32_t n = read_be32(client.in.data());
    // A zero or oversized length cannot be skipped safely, so the client must go.
    if (n == 0 || n > kMaxFrame) return false;
    // Header says 10 but only 6 body bytes are here: the bytes stay until the other 4 arrive.
    if (client.in.size() < 4 + static_cast<size_t>(n)) return true;
    const std::string message = client.in.substr(4, n);
    // The frame is removed before handling, so the loop moves on to any next frame already
    // buffered.
    client.in.erase(0, 4 + static_cast<size_t>(n));
    linker_.HandleMessage(message.data(), message.size(), now_ms());
  }
}

int ExtensionLinkServer::DropOverdue(int64_t now) {
  std::lock_guard<std::mutex> lock(clients_mutex_);
  int wait = -1;
  // Walks backwards so that erasing entry k does not shift entries still to be visited.
  for (size_t k = clients_.size(); k-- > 0;) {
    const Client& c = clients_[k];
    // Zero means no message is awaited, so there is no deadline.
    if (!c.partial_since_ms) continue;
    // Example: a wait of 5000, a first byte at 1000 and now 3500 leave 2500 ms. The shortest such
    // time becomes the poll timeout.
    int64_t left = c.partial_since_ms + message_wait_ms_ - now;
    if (left > 0) {
      if (wait < 0 || left < wait) wait = static_cast<int>(left);
      continue;
    }
    dropped_++;
    log_info(kLogLink, "File-manager link: a plugin did not send its message whole in time and was dropped");
    local_close(c.fd);
    clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(k));
  }
  return wait;
}

void ExtensionLinkServer::Serve() {
  char buffer[16384];
  for (;;) {
    // Sleep until something comes in, a scheduled publication is due or a
    // message's time runs out.
    int wait = DropOverdue(now_ms());
    // DueMs returns 0 when nothing is pending. A due time already past gives a zero wait, so Tick
    // publishes at once.
    if (int64_t due = linker_.DueMs()) {
      int64_t left = due - now_ms();
      int until_due = left < 0 ? 0 : static_cast<int>(left);
      if (wait < 0 || until_due < wait) wait = until_due;
    }
    // Index 0 is the stop descriptor and 1 the listener. Clients follow from index 2, matching
    // ready[]. While Serve runs, clients are erased only on this thread.
    std::vector<int> fds = {listener_.stop_read, listener_.fd};
    {
      std::lock_guard<std::mutex> lock(clients_mutex_);
      for (const Client& c : clients_) fds.push_back(c.fd);
    }
    // Sized for the most descriptors possible: the two fixed ones plus kMaxClients.
    bool ready[2 + kMaxClients] = {};
    int e = local_wait_readable(fds.data(), static_cast<int>(fds.size()), wait, ready);
    // Ticks after every wakeup, whatever its cause.
    linker_.Tick(now_ms());
    // A timeout loops back, where DropOverdue drops the expired clients.
    if (e == ETIMEDOUT) continue;
    if (e != 0 || ready[0]) return;
    if (ready[1]) {
      int fd = -1;
      uint32_t uid = 0;
      // The peer's user id is compared with this process's own. Refusals are counted in refused_.
      if (local_accept_now(listener_.fd, &fd, &uid) == 0) {
        std::lock_guard<std::mutex> lock(clients_mutex_);
        if (uid != local_user_id()) {
          refused_++;
          log_info(kLogLink, "File-manager link: a connection of another user (%u) was refused", uid);
          local_close(fd);
        } else if (clients_.size() >= kMaxClients) {
          refused_++;
          log_info(kLogLink, "File-manager link: a connection was refused, %d plugins are connected",
                   static_cast<int>(clients_.size()));
          local_close(fd);
        } else {
          // Its first message is due like any other, from the connection
          // on: a client that sends nothing holds no place.
          clients_.push_back(Client{fd, std::string(), now_ms()});
        }
      }
    }
    for (size_t i = 2; i < fds.size(); i++) {
      if (!ready[i]) continue;
      int64_t n = local_read_some(fds[i], buffer, sizeof buffer);
      // Nothing to read right now: the client stays as it is. An end (0) or an error makes keep
      // false, and the client is closed below.
      if (n == -EAGAIN) continue;
      bool keep = n > 0;
      Client taken;
      {
        std::lock_guard<std::mutex> lock(clients_mutex_);
        for (Client& c : clients_)
          if (c.fd == fds[i]) {
            if (keep) c.in.append(buffer, static_cast<size_t>(n));
            // The buffered bytes move out under the lock and leave the client's buffer empty, so
            // Drain runs on a private copy.
            taken.in.swap(c.in);
            taken.fd = c.fd;
          }
      }
      // Messages are handled without the clients' lock: the linker's
      // answers go out through Send, which takes it.
      const size_t before = taken.in.size();
      // When keep is already false, the bytes are discarded without being parsed.
      if (keep && !Drain(taken)) {
        dropped_++;
        log_info(kLogLink, "File-manager link: a plugin sent a message out of bounds and was dropped");
        keep = false;
      }
      // Example: 20 bytes before and 6 after means at least one whole message was taken.
      const bool completed = taken.in.size() < before;
      std::lock_guard<std::mutex> lock(clients_mutex_);
      for (size_t k = 0; k < clients_.size(); k++) {
        if (clients_[k].fd != fds[i]) continue;
        if (keep) {
          clients_[k].in.swap(taken.in);
          // The deadline runs from the first byte of a message until it is
          // whole; what is left after whole ones begins the next.
          if (clients_[k].in.empty())
            clients_[k].partial_since_ms = 0;
          else if (completed || !clients_[k].partial_since_ms)
            clients_[k].partial_since_ms = now_ms();
        } else {
          // Covers the peer's end, a read error and a bad length alike.
          local_close(clients_[k].fd);
          clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(k));
        }
        break;
      }
    }
  }
}
