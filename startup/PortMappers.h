// The port mappers' wiring: NAT-PMP and UPnP (network layer) registered
// with the transfer session, which drives them, and their results reported
// back to it.
#pragma once

void install_port_mappers();
