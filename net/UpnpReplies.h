// What a router's replies say: the device description (its names and the
// WAN IP, else WAN PPP, connection service with its control URL) and a SOAP
// answer (the error code and the fields of the port-mapping actions).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr char kUpnpWanIp[] = "urn:schemas-upnp-org:service:WANIPConnection:1";
constexpr char kUpnpWanPpp[] = "urn:schemas-upnp-org:service:WANPPPConnection:1";

struct UpnpDescription {
  std::string friendly_name, manufacturer, model_name, model_number;
  bool found = false;  // a connection service was found
  bool ppp = false;    // it is the WAN PPP one
  std::string control_url;
};

// False when the description offers neither service.
bool upnp_scan_description(const char* body, size_t length, UpnpDescription* out);

struct UpnpSoapReply {
  // -1 until a SOAP body closed without one; else the router's errorCode.
  int32_t error_code = -1;
  bool tcp = false;  // "NewProtocol" was "TCP"
  uint16_t external_port = 0;
  uint16_t internal_port = 0;
  uint32_t internal_client = 0;  // host order; 0: none or not an address
  bool external_ip_given = false;
  uint32_t external_ip = 0;
  std::string external_ip_text;  // the text when it is an address, else empty
};

void upnp_scan_soap(const char* body, size_t length, UpnpSoapReply* out);
