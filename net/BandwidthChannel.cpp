// The global channel list and the channels of start-up (see
// BandwidthChannel.h). The list is touched only under the network lock.
#include "net/BandwidthChannel.h"

#include "foundation/templates.h"
#include "net/network.h"

namespace {

BandwidthChannel* g_head = nullptr;
GlobalBandwidthChannels g_globals;

}  // namespace

BandwidthChannel::~BandwidthChannel() {
  // A channel that dies linked would leave the ticks a dangling pointer.
  if (linked_) {
    NetworkLock lock;
    unlink();
  }
}

void BandwidthChannel::link() {
  qv_assert(network_lock_held());
  if (linked_) return;
  next = g_head;
  g_head = this;
  linked_ = true;
}

void BandwidthChannel::unlink() {
  qv_assert(network_lock_held());
  if (!linked_) return;
  for (BandwidthChannel** p = &g_head; *p; p = &(*p)->next) {
    if (*p == this) {
      *p = next;
      break;
    }
  }
  next = nullptr;
  linked_ = false;
}

bool BandwidthChannel::is_linked() const { return linked_; }

BandwidthChannel* BandwidthChannel::list_head() {
  qv_assert(network_lock_held());
  return g_head;
}

const GlobalBandwidthChannels& create_global_bandwidth_channels() {
  NetworkLock lock;
  if (g_globals.global) return g_globals;
  for (BandwidthChannel** c : {&g_globals.global, &g_globals.peers, &g_globals.internet_tcp}) {
    *c = new BandwidthChannel;
    (*c)->add_ref();
    (*c)->link();
  }
  return g_globals;
}

const GlobalBandwidthChannels& global_bandwidth_channels() { return g_globals; }
