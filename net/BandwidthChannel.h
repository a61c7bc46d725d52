// A bandwidth channel: an upload and a download limit shared by the sockets
// attached to it (the transfer of one file, the HTTP connections, the
// process-wide channels made at start-up). The network thread's rate ticks
// walk the global list of channels and divide each limit among its sockets
// in proportion to their demand.
#pragma once

#include <atomic>
#include <cstdint>

class BandwidthChannel {
 public:
  BandwidthChannel() = default;
  virtual ~BandwidthChannel();
  BandwidthChannel(const BandwidthChannel&) = delete;
  BandwidthChannel& operator=(const BandwidthChannel&) = delete;

  // Holders count themselves in and out; the last release lets an owner
  // (a subclass) clean up.
  void add_ref() { ref_count.fetch_add(1, std::memory_order_relaxed); }
  virtual void release() { ref_count.fetch_sub(1, std::memory_order_acq_rel); }

  // Adds the channel at the head of the global list, or takes it out; both
  // with the network lock held (reported otherwise). Linking a linked
  // channel, or unlinking one that is not linked, changes nothing.
  void link();
  void unlink();
  bool is_linked() const;
  // The head of the global list (network lock held); `next` walks it.
  static BandwidthChannel* list_head();

  std::atomic<int32_t> ref_count{0};
  int64_t send_limit = 0;     // bytes per second; 0: unlimited
  int64_t receive_limit = 0;  // bytes per second; 0: unlimited
  // During a 50 ms tick the attached sockets' weighted demand; during a
  // second tick the bytes its sockets received in that second.
  int64_t demand = 0;
  int64_t total = 0;  // bytes received by its sockets
  // Allowance per unit of demand for the current tick.
  float share_ratio = 100.0f;
  int64_t send_used = 0;     // charged against the send limit since the last tick
  int64_t receive_used = 0;  // charged against the receive limit since the last tick
  BandwidthChannel* next = nullptr;

 private:
  bool linked_ = false;
};

// The three channels the core makes at start-up, referenced once each and
// linked for the life of the process: the global channel (the user's upload
// and download limits), the channel that every peer-wire connection joins,
// and the channel of peer traffic over TCP to addresses outside the local
// network (its allowance is adapted by the transfer session).
struct GlobalBandwidthChannels {
  BandwidthChannel* global = nullptr;
  BandwidthChannel* peers = nullptr;
  BandwidthChannel* internet_tcp = nullptr;
};
// Makes and links them, with the network lock held (taken here); a second
// call changes nothing. Returns the channels.
const GlobalBandwidthChannels& create_global_bandwidth_channels();
// The channels (all null before they are made).
const GlobalBandwidthChannels& global_bandwidth_channels();
