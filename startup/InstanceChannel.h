// The single instance's channel: the running program listens on a local
// socket of its own user, and a second start on the same storage folder
// hands its plain arguments (share links, paths) and the paths of its
// desktop action ("--share-paths", "--add-to-sync") over it and ends. Links
// go to the folder addition from a link; paths to a receiver the desktop
// shell registers (a path that comes before one is there waits for the
// core's state to load, then is logged and left while there is still
// none); the actions' paths to the desktop logic. Nothing read here is
// ever started as a program.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/templates.h"
#include "platform/LocalSocket.h"
#include "startup/InstanceMessage.h"

// Where the socket of the core on this storage folder lives: in
// "$XDG_RUNTIME_DIR/qvsync/", named by a hash of the storage folder, or,
// without that variable, in the storage folder's own "run/" folder.
struct InstanceSocketPlace {
  qstring folder;
  qstring path;
};
InstanceSocketPlace InstanceSocketPath(const char* storage_folder);

class InstanceServer {
 public:
  using Handler = std::function<void(const InstanceRequest& request)>;
  // Clients read at once, and the time each has for its whole message.
  static constexpr size_t kMaxClients = 8;
  static constexpr int kMessageWaitMs = 2000;
  // Messages taken and not yet given to the handler, at most: one more is
  // refused, so that clients cannot pile up memory behind a busy handler.
  static constexpr size_t kMaxWaiting = 32;

  InstanceServer() = default;
  ~InstanceServer();
  InstanceServer(const InstanceServer&) = delete;
  InstanceServer& operator=(const InstanceServer&) = delete;

  // Makes the folder private (0700; an existing one must be the user's
  // alone), listens at the path and serves on a thread of its own: up to
  // kMaxClients connections side by side, each with kMessageWaitMs for its
  // whole message, so that a slow client holds no other. Taken messages go
  // to the handler in order on a second thread, so that one the core is not
  // ready for holds no client either. False (logged) when it cannot start.
  bool Start(const InstanceSocketPlace& place, Handler handler);
  // Stops both threads (the handler's after the messages it was given) and
  // removes the socket.
  void Stop();

  // Connections refused (another user, too many at once, a message out of
  // bounds or not complete in time, too many waiting for the handler) and messages taken (counted once the
  // handler has had them).
  int refused() const { return refused_.load(); }
  int taken() const { return taken_.load(); }

 private:
  struct Client {
    int fd = -1;
    std::string bytes;
    int64_t deadline_ms = 0;
  };
  void Serve();
  void Accept();
  // Reads what the client sent; false once it is done with (answered or
  // dropped).
  bool Read(Client& client);
  void Refuse(Client& client, const char* why);
  void Answer(Client& client);
  void Handle();

  Handler handler_;
  LocalListener listener_;
  std::thread thread_;
  std::vector<Client> clients_;
  std::thread handler_thread_;
  std::mutex queue_mutex_;
  std::condition_variable queue_ready_;
  std::deque<InstanceRequest> queue_;
  bool stopping_ = false;
  std::atomic<int> refused_{0};
  std::atomic<int> taken_{0};
};

// Hands the arguments to the program listening at the path and waits for
// its word. False, with the reason, when none listens or it did not take
// them.
bool HandToRunningInstance(const qstring& socket_path, const InstanceRequest& request, qstring* error);
bool HandToRunningInstance(const qstring& socket_path, const std::vector<qstring>& args, qstring* error);

// Waits (bounded, two minutes) until the core has loaded its state; false
// when it has not.
bool WaitUntilCoreReady();

// Receivers of handed-over arguments. A link receiver replaces the default
// one, which adds the folder the share link invites to at the link's
// default place once the core is ready.
using InstanceArgumentReceiver = void (*)(const char* argument);
void SetInstanceLinkReceiver(InstanceArgumentReceiver receiver);
void SetInstancePathReceiver(InstanceArgumentReceiver receiver);
// Receivers of a desktop action's paths: by default the process's desktop
// logic (SharePaths, AddPathsToSync); null restores it.
using InstancePathsReceiver = void (*)(const std::vector<qstring>& paths);
void SetInstanceShareReceiver(InstancePathsReceiver receiver);
void SetInstanceAddReceiver(InstancePathsReceiver receiver);
// Receiver of a start that hands nothing over (a second start from the
// desktop's menu): the graphical run brings its main window forward. None
// by default: such a request is logged and left.
using InstanceShowReceiver = void (*)();
void SetInstanceShowReceiver(InstanceShowReceiver receiver);
// Each link to the link receiver, each absolute path to the path receiver;
// anything else is logged and left.
void HandleInstanceArguments(const std::vector<qstring>& args);
// The plain arguments as above, then the paths to share, then those to add;
// an empty request goes to the show receiver.
void HandleInstanceRequest(const InstanceRequest& request);
// The default link receiver's work: the folder from the link, once the core
// is ready; the core's error code (0: added).
int32_t AddFolderFromHandedLink(const char* link);
