// Discovery: every running folder (and each invitation or key transfer)
// owns one SyncDiscovery, which finds the other devices of its folder. All
// live discoveries form one process-wide registry, in creation order, guarded
// by the network lock: an accepted request channel is routed to the first
// discovery whose folder has the share id its handshake proved, and the
// handshake itself finds its folder key there.
//
// A discovery is the first user of every request routed to it: a request
// that does not open a tunnel leaves it for good, to the owner's callback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "sync/SyncTcpReq.h"

class BencEntity;
class FolderKey;
struct SockAddr;

class SyncDiscovery : public SyncTcpReqCallback {
 public:
  // Joins the registry (takes the network lock). `request_callback` is the
  // owner's user of the requests this discovery does not keep.
  SyncDiscovery(std::shared_ptr<FolderKey> folder_key,
                std::weak_ptr<SyncTcpReqCallback> request_callback);
  // Leaves the registry (takes the network lock); requests that still name
  // it deliver nothing to it afterwards.
  ~SyncDiscovery() override;
  SyncDiscovery(const SyncDiscovery&) = delete;
  SyncDiscovery& operator=(const SyncDiscovery&) = delete;

  // A request routed here: it goes on to the owner's callback, with this
  // same message.
  void OnRequest(SyncTcpReq* request, BencEntity& message) override;

  const std::shared_ptr<FolderKey>& folder_key() const { return folder_key_; }
  // What requests hold: a weak reference that dies with the discovery.
  std::weak_ptr<SyncTcpReqCallback> callback_target() const { return self_ref_; }

  // The first registered discovery whose folder's share id is these bytes
  // (same length, same bytes), or null. The network lock must be held while
  // the answer is used.
  static SyncDiscovery* FindByShare(const uint8_t* id, size_t length);
  // Where an accepted request with this share id goes: the first match's
  // callback target, empty when no discovery matches. Walks a copy of the
  // registry taken under the network lock.
  static std::weak_ptr<SyncTcpReqCallback> RouteByShare(const uint8_t* id, size_t length);

  // Offers a received packet to every local discovery object; true when one
  // took it.
  static bool DispatchPacket(const BencEntity& packet, const SockAddr& from);
  // The once-a-second work of every local discovery object.
  static void TickAll();
  // Joins the multicast group; acts only once.
  static void SetupMulticastMembership();

 private:
  std::shared_ptr<FolderKey> folder_key_;
  std::weak_ptr<SyncTcpReqCallback> request_callback_;
  // Owns nothing: it only gives requests a weak reference to this object.
  std::shared_ptr<SyncTcpReqCallback> self_ref_;
};
