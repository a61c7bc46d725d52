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
#include <functional>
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
  InstanceServer() = default;
  ~InstanceServer();
  InstanceServer(const InstanceServer&) = delete;
  InstanceServer& operator=(const InstanceServer&) = delete;

  // Makes the folder private (0700; an existing one must be the user's
  // alone), listens at the path and serves one connection after another
  // on a thread of its own. False (logged) when it cannot.
  bool Start(const InstanceSocketPlace& place, Handler handler);
  // Stops the thread and removes the socket.
  void Stop();

  // Connections refused (another user, or a message out of bounds) and
  // messages taken.
  int refused() const { return refused_.load(); }
  int taken() const { return taken_.load(); }

 private:
  void Serve();
  void ServeOne(int fd, uint32_t peer_uid);

  Handler handler_;
  LocalListener listener_;
  std::thread thread_;
  std::atomic<int> refused_{0};
  std::atomic<int> taken_{0};
};

// Hands the arguments to the program listening at the path and waits for
// its word. False, with the reason, when none listens or it did not take
// them.
bool HandToRunningInstance(const qstring& socket_path, const InstanceRequest& request, qstring* error);
bool HandToRunningInstance(const qstring& socket_path, const std::vector<qstring>& args, qstring* error);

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
