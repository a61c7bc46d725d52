// The request channel's callback target and delivery count.
#include "net/SyncTcpReq.h"

#include "foundation/templates.h"
#include "net/network.h"

// The callback comes back empty once its owner has released it. It is read under the same lock
// SetCallback takes.
std::shared_ptr<SyncTcpReqCallback> SyncTcpReq::LockCallback() const {
  NetworkLock lock;
  return callback_.lock();
}

void SyncTcpReq::SetCallback(std::weak_ptr<SyncTcpReqCallback> callback) {
  NetworkLock lock;
  callback_ = std::move(callback);
}

void SyncTcpReq::CountDelivered() {
  // The caller must hold the network lock.
  qv_assert(network_lock_held());
  delivered_count_++;
}
