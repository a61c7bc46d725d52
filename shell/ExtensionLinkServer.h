// The file-manager link's socket: "extension.sock" in the user's socket
// folder (0700), taking connections of this user only. Each message either
// way is a 4-byte big-endian length and the message; a plugin sending
// more than kMaxFrame bytes in one message, or taking longer than its
// deadline to send one whole (the first one counted from its connection),
// is dropped. Messages of the
// plugin go to the linker, the linker's messages to every connected plugin,
// and scheduled publications go out when due.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/templates.h"
#include "platform/LocalSocket.h"
#include "shell/FinderExtensionLinker.h"

class ExtensionLinkServer {
 public:
  static constexpr size_t kMaxFrame = 1 << 20;
  static constexpr size_t kMaxClients = 8;
  // The time a message may take to arrive whole (the first from the
  // connection), and to go out to each plugin: a plugin that sends part of
  // one and stops, or nothing at first, is dropped, one that does not read
  // is cut off, and none holds the others or a place.
  static constexpr int kMessageWaitMs = 5000;

  explicit ExtensionLinkServer(ExtensionStatusSource* source, int message_wait_ms = kMessageWaitMs);
  ~ExtensionLinkServer();
  ExtensionLinkServer(const ExtensionLinkServer&) = delete;
  ExtensionLinkServer& operator=(const ExtensionLinkServer&) = delete;

  // The socket's path for a storage folder.
  static qstring SocketPath(const char* storage_folder);
  // Listens at the path (its folder made private first), starts the linker
  // and serves on a thread of its own. False (logged) when it cannot.
  bool Start(const qstring& path);
  void Stop();

  FinderExtensionLinker& linker() { return linker_; }
  // The plugin answered a ping within the last 30 seconds.
  bool ExtensionAlive() const;
  // Connections refused (another user, too many) and dropped (a message
  // out of bounds).
  int refused() const { return refused_.load(); }
  int dropped() const { return dropped_.load(); }

 private:
  struct Client {
    int fd = -1;
    std::string in;
    // Since when the message still incomplete is awaited: its first byte,
    // or the connection for the first message (0: none awaited).
    int64_t partial_since_ms = 0;
  };
  void Serve();
  void Send(const char* name, const BencEntity* payload);
  // Takes whole messages from the client's bytes; false when it must go.
  bool Drain(Client& client);

  // Drops the clients whose message is overdue; the time until the next
  // one is, or -1.
  int DropOverdue(int64_t now);

  FinderExtensionLinker linker_;
  const int message_wait_ms_;
  LocalListener listener_;
  std::thread thread_;
  std::mutex clients_mutex_;
  std::vector<Client> clients_;
  std::atomic<int> refused_{0};
  std::atomic<int> dropped_{0};
};
