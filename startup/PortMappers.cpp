// The port mappers' wiring (see PortMappers.h).
#include "startup/PortMappers.h"

#include "net/NatPmp.h"
#include "net/UpnpMapper.h"
#include "transfer/TorrentSession.h"

namespace {

// Both mappers' ports; the session prefers NAT-PMP's.
void report_ports() {
  // Both mappers' results are read afresh on every report, so whichever mapper reported, the
  // session gets all four ports together in one call.
  const NatPmpResults& natpmp = NatPmpMapper::Instance()->results();
  UpnpMapper* upnp = UpnpMapper::Instance();
  TorrentSession::Instance()->SetMappedPorts(natpmp.tcp_port, natpmp.udp_port, upnp->tcp_port(), upnp->udp_port());
}

}  // namespace

void install_port_mappers() {
  NatPmpMapper::Instance()->set_report([](const NatPmpResults& results, bool external_ip_seen) {
    report_ports();
    // NAT-PMP passes an external address on only when it saw one; the UPnP report below always
    // passes its address on.
    if (external_ip_seen) TorrentSession::Instance()->SetExternalAddress(results.external_ip);
  });
  // The UPnP report's two ports go unused here: report_ports reads them back from the mapper.
  UpnpMapper::Instance()->set_report([](uint16_t, uint16_t, uint32_t external_ip) {
    report_ports();
    TorrentSession::Instance()->SetExternalAddress(external_ip);
  });
  PortMapperCalls calls;
  calls.upnp_map = [](uint32_t address, uint16_t port, bool tcp_only) {
    UpnpMapper::Instance()->StartWorker(address, port, tcp_only);
  };
  // UPnP also counts as busy while a NAT-PMP removal still waits.
  calls.upnp_busy = [] { return UpnpMapper::Instance()->Busy() || NatPmpMapper::Instance()->removal_waiting(); };
  calls.stopping = [] { UpnpMapper::Instance()->SetStopping(); };
  calls.natpmp_busy = [] { return NatPmpMapper::Instance()->busy(); };
  calls.natpmp_restart = [](uint32_t address, uint16_t port) { NatPmpMapper::Instance()->SetMapping(address, port); };
  calls.second_step = [] {
    UpnpMapper::Instance()->Tick();
    NatPmpMapper::Instance()->Tick();
  };
  TorrentSession::SetPortMappers(calls);
}
