// A folder configuration document comes over plain HTTP from a server that
// a folder key may name, so anyone on the path can write it. The body goes
// through `FolderConfig::ParseJson` onto a configuration that already holds
// servers: a document that does not parse changes nothing; one that does
// leaves every list with real addresses and ports only, and the lists it
// did not name as they were.
// fuzz-max-len: 65536
// fuzz-runs: 40000
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/SockAddr.h"
#include "sync/FolderConfig.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

const char kBefore[] =
    R"({"trackers": [{"addr": "198.51.100.1"}], "relays": [{"addr": "198.51.100.2:9"}],
        "mobile_push_proxies": [{"addr": "[2001:db8::3]"}], "refresh": 600})";

std::vector<SockAddr> addresses(const ServerList& list) {
  std::vector<SockAddr> out;
  for (const ServerList::Entry& e : list.entries()) {
    CHECK(e.address.port != 0);
    CHECK(!e.address.is_unspecified());
    out.push_back(e.address);
  }
  return out;
}

bool names(const std::string& body, const char* key) {
  return body.find(std::string("\"") + key + "\"") != std::string::npos ||
         body.find('\\') != std::string::npos;  // an escaped key
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto config = FolderConfig::GetOrCreate("configs.example");
  CHECK(FolderConfig::ParseJson(*config, kBefore, strlen(kBefore)));
  const std::vector<SockAddr> trackers = addresses(config->trackers());
  const std::vector<SockAddr> relays = addresses(config->relays());
  const std::vector<SockAddr> proxies = addresses(config->push_proxies());

  const std::string body(reinterpret_cast<const char*>(data), size);
  const bool parsed = FolderConfig::ParseJson(*config, body.data(), body.size());
  CHECK(config->loaded());
  const std::vector<SockAddr> t = addresses(config->trackers());
  const std::vector<SockAddr> r = addresses(config->relays());
  const std::vector<SockAddr> p = addresses(config->push_proxies());
  if (!parsed) CHECK(config->refresh() == 600);
  if (!parsed || !names(body, "trackers")) CHECK(t == trackers);
  if (!parsed || !names(body, "relays")) CHECK(r == relays);
  if (!parsed || !names(body, "mobile_push_proxies")) CHECK(p == proxies);
  return 0;
}
