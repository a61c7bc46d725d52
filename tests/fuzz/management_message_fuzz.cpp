// What a management console sends the device: a stream of length-framed
// messages, as the connection cuts it, handled by the client of a small
// core without network (the connection is a transport that keeps nothing).
// The console is only as trusted as its pinned certificate: whatever it
// sends, only a successful "auth" sets the token, only a policy the
// handler applied records its id, only an "auth" failure ends the
// connection (and starts the next one from a fresh context: no token,
// policy id 0), and the client stays able to connect again. Input: the
// stream, whose first bytes choose whether the handler applies policies.
// fuzz-max-len: 8192
// fuzz-runs: 10000
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "reports/ManagementClient.h"
#include "runtime/CoreLock.h"
#include "runtime/NetworkLock.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

class Idle : public ObservableSocket {};

class Transport : public ManagementTransport {
 public:
  ObservableSocket* Open(ObservableSocket::EventsListener*, const ManagementServerSettings&) override {
    sockets.push_back(std::make_unique<Idle>());
    return sockets.back().get();
  }
  bool Send(ObservableSocket*, const Vector<uint8_t>& frame) override {
    CHECK(frame.size() >= 4);
    BencEntity m;
    const char* body = reinterpret_cast<const char*>(frame.begin()) + 4;
    CHECK(m.parse(body, body + frame.size() - 4) && m.is_dict());
    return true;
  }
  void Close(ObservableSocket*) override {}
  std::vector<std::unique_ptr<Idle>> sockets;
};

class Handler : public ManagementPolicyHandler {
 public:
  bool ApplyPolicy(ManagementPolicyContext& client, const BencEntity& policy) override {
    const BencEntity* folders = policy.find("folders");
    (void)folders;
    CHECK(client.ManagementHost() == "console:1");
    return apply;
  }
  bool OnAction(ManagementPolicyContext&, const BencEntity& action) override {
    const BencEntity* kind = action.find("action");
    return kind && kind->is_string();
  }
  bool apply = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    network_lock_init();
    return true;
  }();
  (void)ready;
  fuzz::Input in(data, size);
  Handler handler;
  handler.apply = in.byte() & 1;
  SetManagementPolicyHandler(&handler);
  CoreLock lock;
  auto settings = std::make_shared<ManagementServerSettings>();
  settings->host = "console:1";
  settings->bootstrap_token = "boot";
  settings->disable_cert_check = true;
  auto owned = std::make_unique<Transport>();
  std::unique_ptr<ManagedClient> client = ManagedClient::Create(settings, nullptr, std::move(owned));
  CHECK(client);
  client->ConnectOrPing();
  client->OnConnectionEstablished(client->connection());

  // The frames: a 4-byte big-endian length and that many bytes (fewer at
  // the end of the input).
  while (!in.done()) {
    uint32_t length = in.u32() % 4096;
    std::string body = in.bytes(length);
    std::string token = client->context().client_token.c_str();
    int64_t policy_id = client->PolicyId();
    BencEntity parsed;
    bool is_dict = parsed.parse(body.data(), body.data() + body.size()) && parsed.is_dict();
    std::string kind = is_dict ? std::string(parsed.get_string("m").c_str()) : std::string();
    client->OnConnectionMessage(client->connection(), reinterpret_cast<const uint8_t*>(body.data()), body.size());
    if (kind != "auth") CHECK(client->context().client_token == token);
    if (kind != "auth") CHECK(client->state() == ManagedClient::kConnected);
    const bool connected = client->state() == ManagedClient::kConnected;
    if (connected && (kind != "policy" || !handler.apply)) CHECK(client->PolicyId() == policy_id);
    if (!connected) {
      CHECK(client->state() == ManagedClient::kNotConnected && client->context().client_token.empty());
      CHECK(client->PolicyId() == 0);
      client->ConnectOrPing();
      CHECK(client->state() == ManagedClient::kConnecting);
      client->OnConnectionEstablished(client->connection());
    }
  }
  client.reset();
  SetManagementPolicyHandler(nullptr);
  return 0;
}
