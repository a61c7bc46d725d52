// The requests UPnP sends: the SSDP search, the description fetch and the
// SOAP actions of the port-mapping procedure.
#pragma once

#include <cstdint>
#include <string>

enum class UpnpAction {
  kDescription,
  kAddPortMapping,
  kDeletePortMapping,
  kGetGenericPortMappingEntry,
  kGetExternalIPAddress
};

constexpr char kUpnpSearch[] =
    "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nST:upnp:rootdevice\r\n"
    "MAN:\"ssdp:discover\"\r\nMX:3\r\n\r\n";

// The arguments of one action.
struct UpnpActionArgs {
  uint16_t external_port = 0;
  uint16_t internal_port = 0;
  bool tcp = true;
  uint32_t client = 0;  // host order
  int index = 0;        // listing index
};

const char* upnp_action_name(UpnpAction action);

std::string upnp_description_request(const std::string& path, const std::string& host, uint16_t port);
// The header and body of a SOAP action for the service type.
std::string upnp_soap_request(UpnpAction action, const UpnpActionArgs& args, const char* service_type,
                              const std::string& path, const std::string& host, uint16_t port, std::string* body);
