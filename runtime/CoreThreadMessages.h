// The thread messages of the core runtime: what the network thread and other
// threads hand to the sync thread (discovery datagrams, API event flushes,
// tracker replies and errors, folder configuration answers). The messages
// that hold a socket belong to the layers of those sockets: web and API
// requests to net/SocketThreadMessages.h, request-channel events to
// sync/SyncConnThreadMessage.h; what a transfer's peer wire connections tell
// the folders goes by sync/FolderTransferLinks.h.
//
// Most of them end in another part of the core. Those parts register their
// entry points in SyncMessageTargets at start-up; a message whose target is
// not registered runs as a no-op (it still gives back what it holds).
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/SockAddr.h"
#include "foundation/bencoding.h"
#include "foundation/templates.h"
#include "runtime/SyncThreadMessage.h"

class TcpSocket;
namespace SyncApiEvents {
class EventDispatcher;
}

// Entry points of the other parts of the core; set before the sync thread
// starts, called on the sync thread with the core lock held.
struct SyncMessageTargets {
  // A discovery datagram that carries the packet magic (the sync manager).
  void (*process_packet)(const char* data, size_t length, const SockAddr& from) = nullptr;
  // Web interface and developer API (called with the network lock held).
  void (*process_http_action)(TcpSocket* connection) = nullptr;
  void (*flush_webcache_events)() = nullptr;
  void (*process_api_request)(TcpSocket* connection) = nullptr;
  void (*flush_api_waiting_requests)(SyncApiEvents::EventDispatcher* dispatcher) = nullptr;
  // Trackers: an error of one, and a reply dictionary (`zrt`: the reply came
  // over zRT rather than TCP).
  void (*tracker_error)(const SockAddr& tracker, bool zrt) = nullptr;
  void (*tracker_reply)(BencEntity& reply, const SockAddr& tracker, bool zrt) = nullptr;
  // Folder configuration of a host: the fetch failed, or its body arrived.
  void (*folder_config_fetch_failed)(const char* host) = nullptr;
  void (*folder_config_parse)(const char* host, const char* body) = nullptr;
};

SyncMessageTargets& sync_message_targets();

// A magic-prefixed datagram on its way to discovery. Datagrams cost a peer
// nothing to send, so only so many may wait for the sync thread at once;
// beyond that the datagram is dropped.
class SyncProcessPacketThreadMessage : public SyncThreadMessage {
 public:
  // Datagrams that may wait for the sync thread at once; a LAN of devices
  // pinging every few seconds keeps a handful waiting.
  static constexpr int64_t kMaxPending = 1024;

  // A new message, or null (counted and logged) while kMaxPending wait.
  static SyncProcessPacketThreadMessage* Make(const void* data, size_t length, const SockAddr& from);
  // Messages made and not yet destroyed; datagrams refused so far.
  static int64_t Pending();
  static int64_t Refused();

  ~SyncProcessPacketThreadMessage() override;
  void Execute() override;

 private:
  SyncProcessPacketThreadMessage(const void* data, size_t length, const SockAddr& from);

  Vector<char> data_;
  SockAddr from_;
};

// Answers the API event requests that wait on a dispatcher.
class SyncProcessApiEventsMessage : public SyncThreadMessage {
 public:
  explicit SyncProcessApiEventsMessage(SyncApiEvents::EventDispatcher* dispatcher);
  ~SyncProcessApiEventsMessage() override;
  void Execute() override;

 private:
  SyncApiEvents::EventDispatcher* dispatcher_;
  bool executed_ = false;
};

class SyncProcessTrackerErrorMessage : public SyncThreadMessage {
 public:
  SyncProcessTrackerErrorMessage(const SockAddr& tracker, bool zrt);
  void Execute() override;

 private:
  SockAddr tracker_;
  bool zrt_;
};

// The answer of a folder configuration host; an empty body means the fetch
// failed.
class SyncFolderConfigResponseMessage : public SyncThreadMessage {
 public:
  SyncFolderConfigResponseMessage(const char* host, const void* body, size_t length);
  void Execute() override;

 private:
  qstring host_;
  CharBuffer body_;  // NUL-terminated when not empty
};

// A tracker reply: delivered only when it is one whole bencoded dictionary.
class SyncProcessPeersFromTracker : public SyncThreadMessage {
 public:
  // `transport`: 1 TCP, 2 zRT.
  SyncProcessPeersFromTracker(const void* reply, size_t length, const SockAddr& tracker,
                              int transport);
  void Execute() override;

 private:
  Vector<char> reply_;
  SockAddr tracker_;
  int transport_;
};
