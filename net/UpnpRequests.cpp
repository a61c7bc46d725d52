// UPnP's requests (see UpnpRequests.h).
#include "net/UpnpRequests.h"

#include "foundation/strfmt.h"

const char* upnp_action_name(UpnpAction action) {
  switch (action) {
    case UpnpAction::kAddPortMapping: return "AddPortMapping";
    case UpnpAction::kDeletePortMapping: return "DeletePortMapping";
    case UpnpAction::kGetGenericPortMappingEntry: return "GetGenericPortMappingEntry";
    case UpnpAction::kGetExternalIPAddress: return "GetExternalIPAddress";
    // A description is a plain GET with no SOAP action, so it falls through to the placeholder
    // name.
    case UpnpAction::kDescription: break;
  }
  return "UNKNOWN ACTION";
}

// Host always carries the port, even 80, and the router is asked to close the connection after its
// reply.
std::string upnp_description_request(const std::string& path, const std::string& host, uint16_t port) {
  return string_fmt("GET %s HTTP/1.1\r\nHost: %s:%d\r\nConnection: close\r\n\r\n", path.c_str(), host.c_str(), port)
      .c_str();
}

std::string upnp_soap_request(UpnpAction action, const UpnpActionArgs& args, const char* service_type,
                              const std::string& path, const std::string& host, uint16_t port, std::string* body) {
  const char* name = upnp_action_name(action);
  // The same protocol text goes into NewProtocol and into the mapping description.
  const char* protocol = args.tcp ? "TCP" : "UDP";
  qstring arguments;
  switch (action) {
    // An empty NewRemoteHost applies the mapping to any remote host, and under the UPnP IGD rules
    // a lease duration of 0 asks for a mapping without expiry.
    case UpnpAction::kAddPortMapping:
      arguments = string_fmt(
          "<NewRemoteHost></NewRemoteHost><NewExternalPort>%d</NewExternalPort><NewProtocol>%s</NewProtocol>"
          "<NewInternalPort>%d</NewInternalPort><NewInternalClient>%I</NewInternalClient>"
          "<NewEnabled>1</NewEnabled><NewPortMappingDescription>Corvenloft Sync (%s)"
          "</NewPortMappingDescription><NewLeaseDuration>0</NewLeaseDuration>",
          args.external_port, protocol, args.internal_port, args.client, protocol);
      break;
    case UpnpAction::kDeletePortMapping:
      arguments = string_fmt(
          "<NewRemoteHost></NewRemoteHost><NewExternalPort>%d</NewExternalPort><NewProtocol>%s</NewProtocol>",
          args.external_port, protocol);
      break;
    case UpnpAction::kGetGenericPortMappingEntry:
      arguments = string_fmt("<NewPortMappingIndex>%d</NewPortMappingIndex>", args.index);
      break;
    // GetExternalIPAddress takes no arguments, so its action element stays empty.
    default: break;
  }
  *body = string_fmt(
              "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
              "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\r\n<s:Body>\r\n"
              "<u:%s xmlns:u=\"%s\">\r\n%s</u:%s>\r\n</s:Body>\r\n</s:Envelope>\r\n",
              name, service_type, arguments.c_str(), name)
              .c_str();
  // The body is built first because CONTENT-LENGTH is its size; it goes back through `body` while
  // the header is returned, to be sent header first, with SOAPACTION quoting "service#action".
  return string_fmt(
             "POST %s HTTP/1.1\r\nHOST: %s:%d\r\nCONTENT-LENGTH: %d\r\nCONTENT-TYPE: text/xml; "
             "charset=\"utf-8\"\r\nSOAPACTION: \"%s#%s\"\r\n\r\n",
             path.c_str(), host.c_str(), port, body->size(), service_type, name)
      .c_str();
}
