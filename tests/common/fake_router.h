// A fake Internet gateway device for tests of port mapping, run inside the
// namespaces of "netns_run --veth": a thread that enters the router's
// namespace (QV_NETNS_ROUTER_FD) and serves SSDP on the group and HTTP on
// 10.77.0.1:5000 (the description and the SOAP actions of port mapping),
// one connection at a time, recording what it was asked.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Clock.h"

namespace fakerouter {

inline constexpr uint32_t kDevice = 0x0A4D0002;  // 10.77.0.2
// Both addresses are in host order; Run passes kRouter through htonl, both as the interface for
// the multicast membership and as the address the HTTP listener binds.
inline constexpr uint32_t kRouter = 0x0A4D0001;  // 10.77.0.1
inline constexpr uint16_t kHttpPort = 5000;
inline constexpr char kOtherClient[] = "10.77.0.9";

// Returns the text from just after the first "<name>" up to the next '<'. For example, in
// "<NewProtocol>TCP</NewProtocol>" the start moves 11 + 2 = 13 characters past the match and the
// result is "TCP". The result is "" when the opening tag is absent, and the rest of the text when
// no '<' follows.
inline std::string tag(const std::string& text, const std::string& name) {
  size_t at = text.find("<" + name + ">");
  if (at == std::string::npos) return "";
  at += name.size() + 2;
  return text.substr(at, text.find('<', at) - at);
}

// One port-mapping entry. DeletePortMapping matches on external port and protocol together, and
// AddPortMapping refuses a pair that another client holds.
struct RouterMapping {
  std::string client;
  int external, internal;
  std::string protocol;
};

// Read and, for the bare_first_* flags, changed only on the router thread; each of those flags is
// cleared the first time it is used.
struct RouterConfig {
  std::string location;  // default: the router's own description
  bool answer_search = true;
  bool ppp_only = false;
  std::string control_url = "/ctl/IPConn";
  std::string description_reply;    // when set, sent as it stands, and the
                                    // connection is held open
  bool bare_first_listing = false;  // the first listing answer has no SOAP body
  bool bare_first_add = false;      // nor the first add answer
  // Only the starting table: the constructor copies it into mappings_, and clients' adds and
  // deletes change only that copy.
  std::vector<RouterMapping> mappings;
};

// The router: a thread in the router's namespace serving SSDP on the group
// and HTTP on 10.77.0.1:5000, one connection at a time.
class FakeRouter {
 public:
  // Waits, polling every millisecond, until Run has set ready_ after its binds and group join.
  // After construction, ok() is therefore final, and a search or connect finds the sockets in
  // place.
  explicit FakeRouter(RouterConfig config) : config_(std::move(config)) {
    mappings_ = config_.mappings;
    thread_ = std::thread([this] { Run(); });
    while (!ready_.load()) usleep(1000);
  }
  ~FakeRouter() {
    // Run checks stop_ after each poll of at most 20 ms, or after a request in progress, which
    // ReadRequest bounds at two seconds.
    stop_ = true;
    thread_.join();
  }
  // False when entering the namespace, either bind, the group join or listen failed.
  bool ok() const { return ok_; }
  // "Action[ protocol port]" of each SOAP request, and the service types.
  std::vector<std::string> actions() {
    std::lock_guard<std::mutex> l(mutex_);
    return actions_;
  }
  std::vector<std::string> services() {
    std::lock_guard<std::mutex> l(mutex_);
    return services_;
  }
  // The live table, including what clients added or deleted.
  std::vector<RouterMapping> mappings() {
    std::lock_guard<std::mutex> l(mutex_);
    return mappings_;
  }
  // Counts every accepted connection, including those held after GoSilent; searches counts each
  // M-SEARCH datagram, answered or not.
  int connections() const { return connections_.load(); }
  int searches() const { return searches_.load(); }
  // From now on connections are taken and never answered.
  void GoSilent() { silent_ = true; }

 private:
  void Run() {
    const char* ns = getenv("QV_NETNS_ROUTER_FD");
    // setns moves only this thread, so the sockets made after it live in the router's namespace. A
    // failed step leaves ok_ false, but the loop still runs.
    ok_ = ns && setns(atoi(ns), CLONE_NEWNET) == 0;
    int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(udp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(tcp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(1900);
    // Bound on any address, so datagrams sent to the group reach this socket.
    ok_ = ok_ && bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ip_mreq group = {};
    group.imr_multiaddr.s_addr = htonl(0xEFFFFFFA);
    group.imr_interface.s_addr = htonl(kRouter);
    ok_ = ok_ && setsockopt(udp, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) == 0;
    a.sin_port = htons(kHttpPort);
    a.sin_addr.s_addr = htonl(kRouter);
    ok_ = ok_ && bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(tcp, 8) == 0;
    ready_ = true;
    // Connections left open on purpose, after a description_reply or after GoSilent. They are
    // closed only when Run ends, so the client sees neither an answer nor a close.
    std::vector<int> held;
    while (!stop_.load()) {
      pollfd p[2] = {{udp, POLLIN, 0}, {tcp, POLLIN, 0}};
      // Timeouts and poll errors both simply loop, so stop_ is seen within about 20 ms.
      if (poll(p, 2, 20) <= 0) continue;
      if (p[0].revents & POLLIN) Search(udp);
      if (p[1].revents & POLLIN) {
        int c = accept4(tcp, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        connections_++;
        if (silent_.load()) {
          held.push_back(c);
          continue;
        }
        if (Serve(c))
          held.push_back(c);
        else
          close(c);
      }
    }
    for (int c : held) close(c);
    close(udp);
    close(tcp);
  }

  void Search(int udp) {
    char b[2048];
    sockaddr_in from = {};
    socklen_t length = sizeof from;
    ssize_t n = recvfrom(udp, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n <= 0 || std::string(b, static_cast<size_t>(n)).rfind("M-SEARCH", 0) != 0) return;
    searches_++;
    if (!config_.answer_search) return;
    std::string location =
        config_.location.empty() ? "http://10.77.0.1:" + std::to_string(kHttpPort) + "/rootDesc.xml" : config_.location;
    std::string answer =
        "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: upnp:rootdevice\r\nLOCATION: " + location + "\r\n\r\n";
    sendto(udp, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
  }

  // Reads one request (headers and body) within two seconds.
  static std::string ReadRequest(int c) {
    // The request is complete once the blank line has arrived plus CONTENT-LENGTH more bytes; an
    // absent header reads as 0. With the blank line at offset 100 and a length of 50, 154 bytes
    // are needed. On timeout, end of stream or a poll error, whatever has arrived is returned.
    std::string in;
    uint64_t start = get_milliseconds();
    for (;;) {
      size_t end = in.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t length = static_cast<size_t>(atoi(tag_value(in, "CONTENT-LENGTH").c_str()));
        if (in.size() >= end + 4 + length) return in;
      }
      pollfd p = {c, POLLIN, 0};
      if (get_milliseconds() - start > 2000 || poll(&p, 1, 100) < 0) return in;
      if (!(p.revents & POLLIN)) continue;
      char b[4096];
      ssize_t n = read(c, b, sizeof b);
      if (n <= 0) return in;
      in.append(b, static_cast<size_t>(n));
    }
  }
  // The text after the first "NAME: " (case-sensitive, anywhere in the request) up to the next
  // '\r', or "" when it is absent.
  static std::string tag_value(const std::string& headers, const std::string& name) {
    size_t at = headers.find(name + ": ");
    return at == std::string::npos
               ? ""
               : headers.substr(at + name.size() + 2, headers.find('\r', at) - at - name.size() - 2);
  }
  static void Reply(int c, int status, const std::string& body) {
    // Any status other than 200 is labelled Internal Server Error; an empty body gives
    // Content-Length 0.
    std::string out = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Internal Server Error") +
                      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nContent-Type: text/xml\r\n\r\n" +
                      body;
    (void)!write(c, out.data(), out.size());
  }
  static std::string Envelope(const std::string& inner) {
    return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>" + inner +
           "</s:Body></s:Envelope>";
  }
  static std::string Fault(int code) {
    return Envelope("<s:Fault><detail><UPnPError><errorCode>" + std::to_string(code) +
                    "</errorCode></UPnPError></detail></s:Fault>");
  }

  // Answers one request; true when the connection is to stay open.
  bool Serve(int c) {
    std::string request = ReadRequest(c);
    // Any GET, whatever its path, gets the description; everything else is handled as SOAP.
    if (request.rfind("GET ", 0) == 0) {
      if (!config_.description_reply.empty()) {
        (void)!write(c, config_.description_reply.data(), config_.description_reply.size());
        return true;
      }
      // The client must use the controlURL given here to reach the actions.
      const char* type = config_.ppp_only ? "WANPPPConnection" : "WANIPConnection";
      Reply(c, 200,
            "<?xml version=\"1.0\"?><root><device><friendlyName>Fake Router</friendlyName>"
            "<manufacturer>Tests</manufacturer><serviceList><service><serviceType>"
            "urn:schemas-upnp-org:service:" +
                std::string(type) + ":1</serviceType><controlURL>" + config_.control_url +
                "</controlURL></service></serviceList></device></root>");
      return false;
    }
    // A request without '#' in SOAPACTION gets a bare 500 and is not recorded.
    std::string soap_action = tag_value(request, "SOAPACTION");
    size_t hash = soap_action.find('#');
    if (hash == std::string::npos) {
      Reply(c, 500, "");
      return false;
    }
    // Drops one quote on each side. From "\"urn:...:WANIPConnection:1#AddPortMapping\"", service
    // is the text between the leading quote and '#', and action is the text between '#' and the
    // trailing quote.
    std::string service = soap_action.substr(1, hash - 1);
    std::string action = soap_action.substr(hash + 1, soap_action.size() - hash - 2);
    std::string protocol = tag(request, "NewProtocol");
    int external = atoi(tag(request, "NewExternalPort").c_str());
    // Held across the recording and Answer, so actions(), services() and mappings() on the test
    // thread never see a change half made.
    std::lock_guard<std::mutex> l(mutex_);
    services_.push_back(service);
    // For example "AddPortMapping TCP 6881"; a request without NewProtocol is recorded as the bare
    // action.
    actions_.push_back(action + (protocol.empty() ? "" : " " + protocol + " " + std::to_string(external)));
    Reply(c, Answer(request, action, protocol, external), answer_);
    return false;
  }

  // The status of a SOAP action's answer, its body in answer_.
  int Answer(const std::string& request, const std::string& action, const std::string& protocol, int external) {
    answer_.clear();
    if (action == "GetGenericPortMappingEntry") {
      // Once only, a 200 whose body is not SOAP.
      if (config_.bare_first_listing) {
        config_.bare_first_listing = false;
        answer_ = "<html>not now</html>";
        return 200;
      }
      size_t index = static_cast<size_t>(atoi(tag(request, "NewPortMappingIndex").c_str()));
      // An index at or past the end ends a client's listing with fault 713.
      if (index >= mappings_.size()) return answer_ = Fault(713), 500;
      const RouterMapping& m = mappings_[index];
      answer_ = Envelope("<u:GetGenericPortMappingEntryResponse><NewRemoteHost></NewRemoteHost><NewExternalPort>" +
                         std::to_string(m.external) + "</NewExternalPort><NewProtocol>" + m.protocol +
                         "</NewProtocol><NewInternalPort>" + std::to_string(m.internal) +
                         "</NewInternalPort><NewInternalClient>" + m.client +
                         "</NewInternalClient></u:GetGenericPortMappingEntryResponse>");
      return 200;
    }
    if (action == "AddPortMapping") {
      // Once only, a 200 with an empty body, and nothing is added.
      if (config_.bare_first_add) {
        config_.bare_first_add = false;
        return 200;
      }
      std::string client = tag(request, "NewInternalClient");
      // The same client adding the same port again is not refused: a second entry is appended.
      for (const RouterMapping& m : mappings_)
        if (m.external == external && m.protocol == protocol && m.client != client) return answer_ = Fault(718), 500;
      mappings_.push_back({client, external, atoi(tag(request, "NewInternalPort").c_str()), protocol});
      answer_ = Envelope("<u:AddPortMappingResponse/>");
      return 200;
    }
    if (action == "DeletePortMapping") {
      // Removes only the first entry with that port and protocol, whoever owns it.
      for (size_t i = 0; i < mappings_.size(); i++)
        if (mappings_[i].external == external && mappings_[i].protocol == protocol) {
          mappings_.erase(mappings_.begin() + static_cast<std::ptrdiff_t>(i));
          answer_ = Envelope("<u:DeletePortMappingResponse/>");
          return 200;
        }
      return answer_ = Fault(714), 500;
    }
    // The same fixed address whatever the request.
    if (action == "GetExternalIPAddress") {
      answer_ = Envelope(
          "<u:GetExternalIPAddressResponse><NewExternalIPAddress>203.0.113.9"
          "</NewExternalIPAddress></u:GetExternalIPAddressResponse>");
      return 200;
    }
    return answer_ = Fault(401), 500;
  }

  // Shared with the test thread only through the constructor, before the thread starts.
  RouterConfig config_;
  std::thread thread_;
  // These atomics and the mutex are the only state both threads touch after construction.
  std::atomic<bool> ready_{false}, stop_{false}, silent_{false};
  // Written by Run before ready_ is set, and never after.
  bool ok_ = false;
  std::mutex mutex_;
  std::vector<std::string> actions_, services_;
  std::vector<RouterMapping> mappings_;
  // Filled by Answer and sent by Reply within the same Serve call, under mutex_.
  std::string answer_;
  std::atomic<int> connections_{0}, searches_{0};
};

}  // namespace fakerouter
