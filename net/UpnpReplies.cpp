// The scans of a router's replies (see UpnpReplies.h).
#include "net/UpnpReplies.h"

#include <strings.h>

#include "net/UpnpUrl.h"
#include "net/UpnpXml.h"

namespace {

// Description texts longer than this are cut to this many characters.
constexpr size_t kTextCap = 127;
// Address texts longer than this give 0 without being parsed.
constexpr size_t kAddressTextCap = 29;

// Pretty-printed XML surrounds its texts with white space.
void keep(std::string* field, std::string_view text) {
  // Trims blanks, tabs, CR and LF at both ends: "\n  Home Router \n" keeps "Home Router", and a
  // text of blanks alone clears the field.
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return field->clear();
  text = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
  field->assign(text.substr(0, kTextCap));
}

// The description's names and the service of one type with its URLs.
class DescriptionScan : public UpnpXmlHandler {
 public:
  DescriptionScan(const char* type, UpnpDescription* out) : type_(type), out_(out) {}
  void Start(std::string_view name) override {
    element_ = name;
    // Each service start resets the collected type and control URL, so a control URL pairs only
    // with its own service's type; once one service has matched, the first match stays.
    if (!out_->found && upnp_name_is(name, "service")) service_type_.clear(), control_.clear();
  }
  void End(std::string_view name) override {
    element_ = {};
    if (!out_->found && upnp_name_is(name, "service") && upnp_name_is(service_type_, type_)) {
      out_->found = true;
      out_->control_url = control_;
    }
  }
  void Text(std::string_view text) override {
    // End clears element_, so text outside any element, or after a nested element has closed, is
    // dropped.
    if (element_.empty()) return;
    // Names are read wherever they appear, and a later one overwrites an earlier one, even after
    // the service was found; service fields stop being collected at that point.
    if (upnp_name_is(element_, "friendlyname"))
      keep(&out_->friendly_name, text);
    else if (upnp_name_is(element_, "manufacturer"))
      keep(&out_->manufacturer, text);
    else if (upnp_name_is(element_, "modelname"))
      keep(&out_->model_name, text);
    else if (upnp_name_is(element_, "modelnumber"))
      keep(&out_->model_number, text);
    else if (out_->found)
      return;
    else if (upnp_name_is(element_, "servicetype"))
      keep(&service_type_, text);
    else if (upnp_name_is(element_, "controlurl"))
      keep(&control_, text);
  }

 private:
  const char* type_;
  UpnpDescription* out_;
  std::string_view element_;
  std::string service_type_, control_;
};

uint32_t address_of(std::string_view text) {
  return text.size() > kAddressTextCap ? 0 : upnp_ipv4_literal(std::string(text));
}

class SoapScan : public UpnpXmlHandler {
 public:
  explicit SoapScan(UpnpSoapReply* out) : out_(out) {}
  void Start(std::string_view name) override { element_ = name; }
  void End(std::string_view name) override {
    element_ = {};
    // Any element ending in ":body" in any case, such as "s:Body", marks success with code 0 when
    // no errorCode was read before it closed; a code read earlier stays.
    static const char kBody[] = ":body";
    const size_t n = sizeof kBody - 1;
    if (!error_seen_ && name.size() >= n && strncasecmp(name.data() + name.size() - n, kBody, n) == 0)
      out_->error_code = 0;
  }
  void Text(std::string_view text) override {
    if (upnp_name_is(element_, "errorcode")) {
      int32_t code = 0;
      // Digits among the first nine characters are read and others skipped, so "  714 " gives 714,
      // and int32_t cannot overflow.
      for (char c : text.substr(0, 9))
        if (c >= '0' && c <= '9') code = code * 10 + (c - '0');
      out_->error_code = code;
      error_seen_ = true;
    } else if (upnp_name_is(element_, "NewProtocol")) {
      // True only when the whole text is "tcp" in any case, so surrounding white space makes it
      // false.
      out_->tcp = upnp_name_is(text, "tcp");
    } else if (upnp_name_is(element_, "NewExternalPort")) {
      out_->external_port = upnp_port_text(text);
    } else if (upnp_name_is(element_, "NewInternalPort")) {
      out_->internal_port = upnp_port_text(text);
    } else if (upnp_name_is(element_, "NewInternalClient")) {
      out_->internal_client = address_of(text);
    } else if (upnp_name_is(element_, "NewExternalIPAddress")) {
      // Set even when the text is not an address, which leaves external_ip at 0 and the text
      // empty.
      out_->external_ip_given = true;
      out_->external_ip = address_of(text);
      out_->external_ip_text = out_->external_ip ? std::string(text) : std::string();
    }
  }

 private:
  UpnpSoapReply* out_;
  std::string_view element_;
  bool error_seen_ = false;
};

}  // namespace

bool upnp_scan_description(const char* body, size_t length, UpnpDescription* out) {
  *out = UpnpDescription();
  DescriptionScan ip(kUpnpWanIp, out);
  upnp_xml_scan(body, length, &ip);
  // WAN PPP is sought by a second scan only when no WAN IP service matched; that scan reads the
  // names again into the same record.
  if (!out->found) {
    DescriptionScan ppp(kUpnpWanPpp, out);
    upnp_xml_scan(body, length, &ppp);
    out->ppp = out->found;
  }
  return out->found;
}

void upnp_scan_soap(const char* body, size_t length, UpnpSoapReply* out) {
  *out = UpnpSoapReply();
  SoapScan scan(out);
  upnp_xml_scan(body, length, &scan);
}
