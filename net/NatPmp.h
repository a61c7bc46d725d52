// The NAT-PMP mapper: asks the gateway (the first host of the local subnet)
// to forward the listening port for TCP and UDP and to tell the external
// address. Driven once a second on the network thread: a new port first
// removes the mappings of the port mapped before, maps the new one for an
// hour, listens ten seconds for the replies and refreshes every 42 minutes;
// port 0 removes every mapping of this host once. What the gateway reports
// goes to the registered report call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/NatPmpReply.h"

class NatPmpMapper {
 public:
  // The local address to map to (`local_override`, else the default
  // interface's) and the gateway; tests give their own.
  struct Addresses {
    uint32_t local = 0;
    uint32_t gateway = 0;
  };
  using AddressSource = Addresses (*)(uint32_t local_override);
  // Called after every change of the results (on the network thread);
  // `external_ip_seen` when a reply just told the external address.
  using Report = void (*)(const NatPmpResults& results, bool external_ip_seen);
  // Sends one datagram (os_sendto by default; tests make sends fail).
  using Sender = int64_t (*)(int fd, const void* bytes, size_t length, const struct sockaddr* to, uint32_t to_length);

  static constexpr int32_t kRefreshSeconds = 2520;
  static constexpr int32_t kListenSeconds = 10;
  static constexpr uint32_t kLifetimeSeconds = 3600;

  // The process's mapper.
  static NatPmpMapper* Instance();
  NatPmpMapper();
  ~NatPmpMapper();
  NatPmpMapper(const NatPmpMapper&) = delete;
  NatPmpMapper& operator=(const NatPmpMapper&) = delete;

  void set_address_source(AddressSource source) { address_source_ = source; }
  void set_report(Report report) { report_ = report; }
  void set_sender(Sender sender) { sender_ = sender; }

  // A new port (0: remove every mapping): the next step starts over and a
  // failure is reported once more.
  void SetMapping(uint32_t local_override, uint16_t port);
  // The once-a-second step.
  void Tick();
  // Requests are waiting to be sent or their replies to come.
  bool busy() const;
  // The removal of every mapping waits for the next step.
  bool removal_waiting() const { return countdown_ < 0 && port_ == 0; }
  // Reads every waiting reply (the socket's read event).
  void ReadReplies();
  const NatPmpResults& results() const { return results_; }
  // Whether the socket is open (tests).
  bool socket_open() const { return socket_ != nullptr; }

 private:
  class ReplySocket;
  bool Open(uint32_t local);
  void Close();
  bool Send(const uint8_t* bytes, size_t length);
  // TCP, then UDP when the TCP request went out.
  void SendMappings(uint16_t port, uint32_t lifetime);
  void Publish(bool external_ip_seen);

  AddressSource address_source_;
  Report report_ = nullptr;
  Sender sender_;
  ReplySocket* socket_ = nullptr;
  Addresses addresses_;
  uint32_t local_override_ = 0;
  uint16_t port_ = 0;
  uint16_t mapped_port_ = 0;  // the port last asked for with a lifetime
  int32_t countdown_ = 0;     // -1: start over
  bool report_failure_ = false;
  NatPmpResults results_;
};
