// Known-host texts from the user, the configuration file, the settings and
// the folder's saved dictionary: a "host:port" text is taken only with a
// host and a port from 1 to 65535 and prints back to the same host and
// port; the default list gives only such pairs, no more than its pieces; a
// saved list loads, saves and loads again to the same bytes; and a folder's
// upkeep hands discovery only numeric hosts at a port they were given.
// fuzz-max-len: 4096
// fuzz-runs: 400000
//
// First byte % 3: 0 the rest is one "host:port" text, 1 the rest is the
// default list's text, 2 the rest is a folder's saved dictionary (bencoded,
// its "known_hosts" and "use_known_hosts"; a list alone stands for
// "known_hosts" with the switch on).
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/SockAddr.h"
#include "foundation/SyncSerializer.h"
#include "foundation/bencoding.h"
#include "sync/FolderSetup.h"
#include "sync/KnownHosts.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// A taken text: a host without a bracket or the end of a C string in it and
// a port in range, and its printed form reads back the same.
void check_taken(const qstring& host, uint32_t port) {
  CHECK(!host.empty() && port >= 1 && port <= 65535);
  CHECK(host.find_first_of("[]") == qstring::npos);
  KnownHosts list;
  list.AddHost(host.c_str(), static_cast<int32_t>(port));
  CHECK(list.Count() == 1 && list.Contains(host.c_str(), static_cast<int32_t>(port)));
  const std::vector<qstring> printed = list.GetHostStrings();
  CHECK(printed.size() == 1);
  qstring again;
  uint16_t again_port = 0;
  CHECK(SplitKnownHost(printed[0].c_str(), &again, &again_port));
  CHECK(again_port == port);
  CHECK(again == host);
}

std::string saved_bytes(const KnownHosts& list) {
  SyncSerializer out(256);
  out.WriteRaw("d");
  list.Save(out);
  out.WriteRaw("e");
  CHECK(!out.error());
  return std::string(out.data(), static_cast<size_t>(out.length()));
}

struct Endpoints : KnownHostsSink {
  void AddEndpoint(const SockAddr& address) override { got.push_back(address); }
  std::vector<SockAddr> got;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t kind = in.byte() % 3;
  const std::string text = in.rest();

  if (kind == 0) {
    qstring host;
    uint16_t port = 0;
    if (!SplitKnownHost(text.c_str(), &host, &port)) {
      CHECK(host.empty() && port == 0);
      return 0;
    }
    CHECK(strlen(host.c_str()) == host.size());
    CHECK(host.size() < text.size());
    check_taken(host, port);
    return 0;
  }

  if (kind == 1) {
    const auto hosts = ParseDefaultKnownHosts(text.c_str());
    // Each pair comes from a piece of at least "h:1".
    CHECK(hosts.size() * 4 <= strlen(text.c_str()) + 1);
    for (const auto& [host, port] : hosts) {
      CHECK(strpbrk(host.c_str(), " ,;/\\|!%") == nullptr);
      check_taken(host, static_cast<uint32_t>(port));
    }
    return 0;
  }

  BencEntity folder;
  if (!folder.parse(text.data(), text.data() + text.size())) return 0;
  if (folder.is_list()) {
    BencEntity wrapped;
    wrapped.init_dict();
    wrapped.set_int("use_known_hosts", 1);
    wrapped.insert("known_hosts", folder);
    folder.move_from(wrapped);
  }
  if (!folder.is_dict()) return 0;
  KnownHosts list;
  list.Load(folder);
  const KnownHosts::Saved saved = KnownHosts::ReadSaved(folder);
  CHECK(list.Count() == static_cast<int32_t>(saved.hosts.size()));
  CHECK(list.IsEnabled() == saved.enabled);
  for (const auto& [host, port] : saved.hosts) CHECK(!host.empty() && host.find_first_of("[]") == qstring::npos);

  // Saved, loaded and saved again: the same bytes.
  const std::string first = saved_bytes(list);
  BencEntity reread;
  CHECK(reread.parse(first.data(), first.data() + first.size()));
  KnownHosts again;
  again.Load(reread);
  CHECK(again.Count() == list.Count());
  CHECK(saved_bytes(again) == first);

  // The upkeep without a resolver: numeric hosts only, at their own port.
  list.SetEnabled(true);
  Endpoints sink;
  list.Tick(sink);
  CHECK(sink.got.size() <= static_cast<size_t>(list.Count()));
  for (const SockAddr& a : sink.got) {
    bool found = false;
    for (int32_t i = 0; i < list.Count() && !found; i++) {
      const KnownHosts::Host h = list.GetHost(i);
      bool numeric = false;
      SockAddr parsed = SockAddr::parse(h.host.c_str(), &numeric);
      parsed.port = static_cast<uint16_t>(h.port);
      found = numeric && h.port >= 0 && h.port <= 65535 && parsed.compare_with_port(a) == 0;
    }
    CHECK(found);
  }
  return 0;
}
