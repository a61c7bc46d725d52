// One HTTP exchange with a router, on the network thread: connect to an
// IPv4 address (never a name), send the request, read the reply through
// the capped reader, and hand the result to the owner. A connection error,
// a refused reply or the idle time-out end it with an error code. The
// socket deletes itself once the owner has had the result.
#pragma once

#include <cstdint>
#include <string>

#include "net/Socket.h"
#include "net/UpnpHttpReply.h"

class UpnpFetchSocket : public Socket {
 public:
  // The result: error 0 with the reply's body, else the error code.
  using Done = void (*)(void* owner, UpnpFetchSocket* fetch, int32_t error, const std::string& body);

  UpnpFetchSocket(void* owner, Done done) : owner_(owner), done_(done) {}
  // Connects and queues the request; false (with *error) when the connect
  // fails at once. Network lock held.
  bool Start(uint32_t ip, uint16_t port, std::string request, uint16_t idle_seconds, int32_t* error);
  // The owner no longer wants the result (the socket closes and goes).
  void Abandon();

  void on_event(uint32_t events) override;
  uint32_t get_event_mask() override { return kEvRead | kEvWrite | kEvEof | kEvConnect; }
  void on_timeout() override;
  bool process() override;

 private:
  void Finish(int32_t error);
  void SendSome();
  void ReadSome();

  void* owner_;
  Done done_;
  std::string request_;
  size_t sent_ = 0;
  bool connecting_ = false;
  bool finished_ = false;
  bool abandoned_ = false;
  int32_t error_ = 0;
  UpnpHttpReply reply_;
};
