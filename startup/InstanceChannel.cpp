// The single instance's socket, the hand-over of a second start, and where
// handed-over arguments go (see InstanceChannel.h).
#include "startup/InstanceChannel.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/SyncManager.h"
#include "desktop/SyncDesktopLogic.h"
#include "foundation/Clock.h"
#include "foundation/ErrorCodes.h"
#include "foundation/Thread.h"
#include "foundation/codecs.h"
#include "foundation/hashes.h"
#include "foundation/qvlog.h"
#include "foundation/strfmt.h"
#include "platform/LocalSocket.h"
#include "runtime/CoreLock.h"
#include "runtime/StateSaveRequest.h"
#include "startup/InstanceMessage.h"

namespace {

// Passed as the first argument of each log_info call in this file.
constexpr uint32_t kLogInstance = 0x8000;
// The second start waits this long for the running one's word.
constexpr int kAnswerWaitMs = 10000;
// A link handed over while the core still loads waits for it this long.
constexpr int kReadyWaitMs = 120000;

// Written back without their terminating NUL (sizeof - 1). HandToRunningInstance compares the
// whole answer with kTaken, so "refused", a cut-off answer or no answer all count as failure.
const char kTaken[] = "ok";
const char kRefused[] = "refused";

// Set from any thread through the Set functions and loaded at each use on the handler thread; null
// selects the default handling below.
std::atomic<InstanceArgumentReceiver> g_link_receiver{nullptr};
std::atomic<InstanceArgumentReceiver> g_path_receiver{nullptr};
std::atomic<InstancePathsReceiver> g_share_receiver{nullptr};
std::atomic<InstancePathsReceiver> g_add_receiver{nullptr};
std::atomic<InstanceShowReceiver> g_show_receiver{nullptr};

}  // namespace

// Polls every 200 ms and holds the core lock only for the IsReady check, so the loading core can
// take it in between. The last check runs when waited reaches kReadyWaitMs, so a core that is
// never ready costs about two minutes before false.
bool WaitUntilCoreReady() {
  SyncManager* manager = SyncManager::Instance();
  for (int waited = 0;; waited += 200) {
    {
      CoreLock lock;
      if (manager->IsReady()) return true;
    }
    if (waited >= kReadyWaitMs) return false;
    sleep_ms(200);
  }
}

namespace {

// "/data/sync//" becomes "/data/sync", while "/" stays "/" and null gives "". Since the storage
// path is hashed for the socket name, both spellings reach the same socket.
qstring without_trailing_slashes(const char* folder) {
  qstring text(folder ? folder : "");
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

// An XDG_RUNTIME_DIR that is unset or does not start with '/' takes the fixed name "instance.sock"
// in the folder local_socket_folder gives.
InstanceSocketPlace InstanceSocketPath(const char* storage_folder) {
  const qstring storage = without_trailing_slashes(storage_folder);
  InstanceSocketPlace place;
  place.folder = local_socket_folder(storage.c_str()).c_str();
  if (getenv("XDG_RUNTIME_DIR") && getenv("XDG_RUNTIME_DIR")[0] == '/') {
    // One socket per storage folder, as there is one core per storage
    // folder; the hash keeps the name short enough for a socket address.
    SHA256Hasher hash;
    hash.update(storage.c_str(), storage.size());
    place.path = string_fmt("%s/%s.sock", place.folder.c_str(), hex_encode(hash.finish(), 8).c_str());
  } else {
    place.path = string_fmt("%s/instance.sock", place.folder.c_str());
  }
  return place;
}

InstanceServer::~InstanceServer() { Stop(); }

// A server that already listens answers true and keeps its first handler. handler_ and stopping_
// are set before either thread starts, because both threads read them.
bool InstanceServer::Start(const InstanceSocketPlace& place, Handler handler) {
  if (listener_.fd >= 0) return true;
  if (int e = local_listener_open(&listener_, place.folder.c_str(), place.path.c_str())) {
    log_error("Single instance: can't listen at %s: %S", place.path.c_str(), strerror(e));
    return false;
  }
  handler_ = std::move(handler);
  stopping_ = false;
  handler_thread_ = std::thread([this] { Handle(); });
  thread_ = std::thread([this] { Serve(); });
  return true;
}

// The serving thread is joined first, so no request can enter the queue after stopping_ is set.
// Handle then empties the queue before it returns, and only after that are the open clients and
// the listener closed.
void InstanceServer::Stop() {
  if (listener_.fd < 0) return;
  local_listener_wake(listener_);
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    stopping_ = true;
  }
  queue_ready_.notify_all();
  if (handler_thread_.joinable()) handler_thread_.join();
  for (Client& c : clients_) local_close(c.fd);
  clients_.clear();
  local_listener_close(&listener_);
}

// fds and ready share one layout: 0 is the stop wake, 1 the listener, 2+i client i. Accept keeps
// clients_ at kMaxClients at most, which sizes ready. The wait is -1 (forever) with no clients,
// else the nearest deadline: deadlines 500 and 1800 ms away wait 500 ms, and a passed one waits 0.
void InstanceServer::Serve() {
  for (;;) {
    std::vector<int> fds = {listener_.stop_read, listener_.fd};
    int64_t now = static_cast<int64_t>(get_milliseconds());
    int wait = -1;
    for (const Client& c : clients_) {
      fds.push_back(c.fd);
      int left = c.deadline_ms > now ? static_cast<int>(c.deadline_ms - now) : 0;
      if (wait < 0 || left < wait) wait = left;
    }
    bool ready[2 + kMaxClients] = {};
    int e = local_wait_readable(fds.data(), static_cast<int>(fds.size()), wait, ready);
    // The serving thread ends here, and its clients stay open until Stop.
    if (e != 0 && e != ETIMEDOUT) {
      log_error("Single instance: waiting for clients failed: %S", strerror(e));
      return;
    }
    // The stop wake ends serving at once, and Stop closes the clients that are still being read.
    if (ready[0]) return;
    // Clients first: one that has just finished is answered before a
    // newcomer is counted against the bound.
    now = static_cast<int64_t>(get_milliseconds());
    // Going backwards means an erase shifts only the clients already visited, so ready[2 + i]
    // still belongs to clients_[i].
    for (size_t i = clients_.size(); i-- > 0;) {
      Client& c = clients_[i];
      bool keep = true;
      if (ready[2 + i]) keep = Read(c);
      // A client still sending at its deadline is answered "refused" and dropped, even if it was
      // read in this same pass.
      if (keep && now >= c.deadline_ms) {
        Refuse(c, "incomplete");
        keep = false;
      }
      if (!keep) {
        local_close(c.fd);
        clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    if (ready[1]) Accept();
  }
}

void InstanceServer::Accept() {
  int fd = -1;
  uint32_t uid = 0;
  if (local_accept_now(listener_.fd, &fd, &uid) != 0) return;
  // Only this user's processes may hand anything over; another user's
  // connection is closed unread.
  if (uid != local_user_id()) {
    refused_++;
    log_info(kLogInstance, "Single instance: a connection of user %u was refused", uid);
    local_close(fd);
    return;
  }
  if (clients_.size() >= kMaxClients) {
    refused_++;
    log_info(kLogInstance, "Single instance: a connection was refused: %d are being read",
             static_cast<int>(kMaxClients));
    local_close(fd);
    return;
  }
  // The deadline counts from the accept and bounds the whole message, not each read.
  clients_.push_back(Client{fd, std::string(), static_cast<int64_t>(get_milliseconds()) + kMessageWaitMs});
}

// Reads until the socket has nothing more for now. The message is complete only when the client
// ends its side.
bool InstanceServer::Read(Client& client) {
  char buffer[4096];
  for (;;) {
    int64_t n = local_read_some(client.fd, buffer, sizeof buffer);
    // Nothing more for now: the client is kept and read again when it is next readable.
    if (n == -EAGAIN) return true;
    if (n < 0) {
      refused_++;
      return false;
    }
    if (n == 0) {
      // The client ended its side: the whole message is here.
      Answer(client);
      return false;
    }
    // The total is checked before appending, so a message of exactly kInstanceMessageMax bytes is
    // still taken.
    if (client.bytes.size() + static_cast<size_t>(n) > kInstanceMessageMax) {
      Refuse(client, "too long");
      return false;
    }
    client.bytes.append(buffer, static_cast<size_t>(n));
  }
}

void InstanceServer::Refuse(Client& client, const char* why) {
  refused_++;
  log_info(kLogInstance, "Single instance: a message was refused (%d bytes, %s)", static_cast<int>(client.bytes.size()),
           why);
  // The answer is a few bytes on a socket whose buffer is empty: it never
  // waits.
  local_write_all(client.fd, kRefused, sizeof kRefused - 1, 0);
}

// The counts are taken before the request is moved into the queue. "ok" is written only once the
// request is queued, so it means taken, not yet handled. A full queue (kMaxWaiting requests)
// refuses the client without reading its message further.
void InstanceServer::Answer(Client& client) {
  InstanceRequest request;
  if (!DecodeInstanceRequest(client.bytes.data(), client.bytes.size(), &request)) {
    Refuse(client, "malformed");
    return;
  }
  const int args = static_cast<int>(request.args.size()), share = static_cast<int>(request.share.size()),
            add = static_cast<int>(request.add.size());
  bool full;
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    full = queue_.size() >= kMaxWaiting;
    if (!full) queue_.push_back(std::move(request));
  }
  if (full) {
    Refuse(client, "too many waiting for the handler");
    return;
  }
  local_write_all(client.fd, kTaken, sizeof kTaken - 1, 0);
  log_info(kLogInstance, "Single instance: %d argument(s), %d path(s) to share and %d to add handed over", args, share,
           add);
  queue_ready_.notify_one();
}

// Returns only when stopping_ is set and the queue is empty, so every request queued before Stop
// still reaches the handler. taken_ grows after the handler returns.
void InstanceServer::Handle() {
  for (;;) {
    InstanceRequest request;
    {
      std::unique_lock<std::mutex> lock(queue_mutex_);
      queue_ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      request = std::move(queue_.front());
      queue_.pop_front();
    }
    if (handler_) handler_(request);
    taken_++;
  }
}

// Plain arguments only: share and add stay empty.
bool HandToRunningInstance(const qstring& socket_path, const std::vector<qstring>& args, qstring* error) {
  InstanceRequest request;
  request.args = args;
  return HandToRunningInstance(socket_path, request, error);
}

// The whole message is written first, then the writing side is ended so the server's read sees the
// end. After that, up to 64 bytes are read until the server closes, each step bounded by
// kAnswerWaitMs.
bool HandToRunningInstance(const qstring& socket_path, const InstanceRequest& request, qstring* error) {
  qstring message;
  if (!EncodeInstanceRequest(request, &message)) {
    *error = "the arguments are too many or too long to hand over";
    return false;
  }
  int fd = -1;
  if (int e = local_connect(socket_path.c_str(), &fd)) {
    *error = string_fmt("no running instance listens at %s: %S", socket_path.c_str(), strerror(e));
    return false;
  }
  std::string answer;
  int e = local_write_all(fd, message.c_str(), message.size(), kAnswerWaitMs);
  if (e == 0) {
    local_end_writing(fd);
    e = local_read_all(fd, 64, kAnswerWaitMs, &answer);
  }
  local_close(fd);
  // Only the exact answer "ok" succeeds.
  if (e != 0 || answer != kTaken) {
    *error = e != 0 ? string_fmt("the running instance did not answer: %S", strerror(e))
                    : qstring("the running instance did not take the arguments");
    return false;
  }
  return true;
}

void SetInstanceLinkReceiver(InstanceArgumentReceiver receiver) { g_link_receiver.store(receiver); }
void SetInstancePathReceiver(InstanceArgumentReceiver receiver) { g_path_receiver.store(receiver); }
void SetInstanceShareReceiver(InstancePathsReceiver receiver) { g_share_receiver.store(receiver); }
void SetInstanceAddReceiver(InstancePathsReceiver receiver) { g_add_receiver.store(receiver); }
void SetInstanceShowReceiver(InstanceShowReceiver receiver) { g_show_receiver.store(receiver); }

// The core's readiness is waited for outside the core lock, and the addition runs under it. A
// state save is requested only for a folder added with error 0. No folder and no error code gives
// SE_SL_INVALID_LINK, and a folder with a nonzero error returns that error.
int32_t AddFolderFromHandedLink(const char* link) {
  if (!WaitUntilCoreReady()) return SE_SM_NOT_INITIALIZED;
  SyncManager* manager = SyncManager::Instance();
  int32_t error = 0;
  SyncFolder* folder;
  {
    CoreLock lock;
    folder = manager->AddFolderFromLink(link, &error, 0, "", false);
  }
  if (folder && error == 0) RequestStateSave();
  return folder ? error : (error != 0 ? error : SE_SL_INVALID_LINK);
}

// Each argument is classified on its own, so one bad argument does not stop the ones after it.
void HandleInstanceArguments(const std::vector<qstring>& args) {
  for (const qstring& arg : args) {
    switch (ClassifyInstanceArgument(arg)) {
      case InstanceArgumentKind::kLink: {
        // The link carries a key: it never reaches the log.
        if (InstanceArgumentReceiver receiver = g_link_receiver.load()) {
          receiver(arg.c_str());
          break;
        }
        int32_t code = AddFolderFromHandedLink(arg.c_str());
        if (code == 0)
          log_info(kLogInstance, "Single instance: a folder was added from a handed-over link");
        else
          log_error("Single instance: no folder from a handed-over link: error %d", code);
        break;
      }
      case InstanceArgumentKind::kPath: {
        // The graphical run's desktop shell opens paths (its receiver is
        // wired in from the start); the run without a window has nothing
        // that does.
        if (InstanceArgumentReceiver receiver = g_path_receiver.load())
          receiver(arg.c_str());
        else
          log_info(kLogInstance, "Single instance: a handed-over path is left: nothing here opens paths");
        break;
      }
      case InstanceArgumentKind::kOther:
        log_info(kLogInstance, "Single instance: an argument that is neither a link nor a path is left");
        break;
    }
  }
}

// An empty request never reaches HandleInstanceArguments. Otherwise the plain arguments are
// handled first, then the paths to share, then those to add, each going to its receiver or,
// without one, to the process's desktop logic.
void HandleInstanceRequest(const InstanceRequest& request) {
  if (request.empty()) {
    if (InstanceShowReceiver receiver = g_show_receiver.load())
      receiver();
    else
      log_info(kLogInstance, "Single instance: a start handed nothing over");
    return;
  }
  HandleInstanceArguments(request.args);
  if (!request.share.empty()) {
    if (InstancePathsReceiver receiver = g_share_receiver.load())
      receiver(request.share);
    else
      SyncDesktopLogic::GetInstance()->SharePaths(request.share);
  }
  if (!request.add.empty()) {
    if (InstancePathsReceiver receiver = g_add_receiver.load())
      receiver(request.add);
    else
      SyncDesktopLogic::GetInstance()->AddPathsToSync(request.add);
  }
}
