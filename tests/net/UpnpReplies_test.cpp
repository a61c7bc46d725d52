// What UPnP reads from the local network: URLs and whom they let it contact,
// SSDP datagrams, the capped HTTP reply reader, and the description and SOAP
// scans.
#include "net/UpnpReplies.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/UpnpHttpReply.h"
#include "net/UpnpRequests.h"
#include "net/UpnpSsdp.h"
#include "net/UpnpUrl.h"

namespace {

// Each row is parsed first; only accepted rows have their host, ip, port and path compared. A host
// given by name still parses, with ip 0. A missing port means 80 and a missing path means "/". The
// scheme is matched without regard to case, and a colon inside the path is not taken for a port.
TEST(UpnpUrl, ParsesHttpUrlsAndRefusesTheRest) {
  struct Row {
    std::string text;
    bool ok;
    std::string host;
    uint32_t ip;
    uint16_t port;
    std::string path;
  };
  // One past the 127-character host accepted two rows below, so the pair pins the host length
  // limit exactly.
  const std::string long_host(128, 'a');
  const std::vector<Row> rows = {
      {"http://192.168.1.1:5000/rootDesc.xml", true, "192.168.1.1", 0xC0A80101, 5000, "/rootDesc.xml"},
      {"http://192.168.1.1/desc", true, "192.168.1.1", 0xC0A80101, 80, "/desc"},
      {"http://192.168.1.1", true, "192.168.1.1", 0xC0A80101, 80, "/"},
      {"http://192.168.1.1:49152", true, "192.168.1.1", 0xC0A80101, 49152, "/"},
      {"HTTP://10.0.0.1/a:b", true, "10.0.0.1", 0x0A000001, 80, "/a:b"},
      {"http://router.lan/desc", true, "router.lan", 0, 80, "/desc"},  // parses; never contacted
      {"http://" + std::string(127, 'a') + "/", true, std::string(127, 'a'), 0, 80, "/"},
      {"http://" + long_host + "/", false, "", 0, 0, ""},
      {"https://192.168.1.1/", false, "", 0, 0, ""},
      {"http:///desc", false, "", 0, 0, ""},
      {"http://192.168.1.1:/", false, "", 0, 0, ""},
      {"http://192.168.1.1:0/", false, "", 0, 0, ""},
      {"http://192.168.1.1:65536/", false, "", 0, 0, ""},
      {"http://192.168.1.1:80x/", false, "", 0, 0, ""},
      {"ftp://192.168.1.1/", false, "", 0, 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    UpnpUrl url;
    // ASSERT stops the row on a wrong verdict, so the fields of a refused URL are never read.
    ASSERT_EQ(upnp_parse_url(row.text, &url), row.ok);
    if (!row.ok) continue;
    EXPECT_EQ(url.host, row.host);
    EXPECT_EQ(url.ip, row.ip);
    EXPECT_EQ(url.port, row.port);
    EXPECT_EQ(url.path, row.path);
  }
  // Each refused form returns 0: too few or too many parts, a part over 255, trailing space, a
  // five-digit part, letters and the empty string. So 0 also means "not a literal", which is why a
  // named host's ip stays 0.
  for (const char* bad : {"1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.4 ", "01234.1.1.1", "a.b.c.d", ""})
    EXPECT_EQ(upnp_ipv4_literal(bad), 0u) << bad;
  UpnpUrl on, off, name;
  ASSERT_TRUE(upnp_parse_url("http://192.168.1.1/", &on));
  ASSERT_TRUE(upnp_parse_url("http://192.168.2.1/", &off));
  ASSERT_TRUE(upnp_parse_url("http://router/", &name));
  EXPECT_TRUE(upnp_url_on_subnet(on, 0xC0A80105, 0xFFFFFF00));
  EXPECT_FALSE(upnp_url_on_subnet(off, 0xC0A80105, 0xFFFFFF00));
  EXPECT_FALSE(upnp_url_on_subnet(name, 0xC0A80105, 0xFFFFFF00));
}

// The header name is matched without case, and spaces after the colon and the CR LF at the end are
// dropped. Of two LOCATION lines the first wins, and a value cut off without a line end is still
// taken. X-LOCATION does not count. A datagram starting M-SEARCH, in any case, is kSearch and
// yields no location even if one follows. A bare "LOCATION:" is kLocation with an empty value.
TEST(UpnpSsdp, TheFirstLocationLineOfAnAnswerIsTaken) {
  struct Row {
    std::string datagram;
    SsdpDatagram kind;
    std::string location;
  };
  const std::vector<Row> rows = {
      {"HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\nLOCATION:   http://10.0.0.1/d.xml\r\n\r\n", SsdpDatagram::kLocation,
       "http://10.0.0.1/d.xml"},
      {"NOTIFY * HTTP/1.1\nlocation:http://10.0.0.1/a\nLocation: http://10.0.0.1/b\n", SsdpDatagram::kLocation,
       "http://10.0.0.1/a"},
      {"HTTP/1.1 200 OK\r\nLOCATION: http://10.0.0.1/cut", SsdpDatagram::kLocation, "http://10.0.0.1/cut"},
      {"HTTP/1.1 200 OK\r\nX-LOCATION: http://10.0.0.1/\r\n\r\n", SsdpDatagram::kNoLocation, ""},
      {"M-SEARCH * HTTP/1.1\r\nLOCATION: http://10.0.0.1/\r\n", SsdpDatagram::kSearch, ""},
      {"m-search", SsdpDatagram::kSearch, ""},
      {"", SsdpDatagram::kNoLocation, ""},
      {"LOCATION:", SsdpDatagram::kLocation, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.datagram);
    std::string location;
    // The scanner takes raw bytes, so the string's characters are passed as uint8_t.
    EXPECT_EQ(upnp_scan_ssdp(reinterpret_cast<const uint8_t*>(row.datagram.data()), row.datagram.size(), &location),
              row.kind);
    EXPECT_EQ(location, row.location);
  }
}

// Feeds the reply in pieces of `step` bytes; then, when asked, the close.
UpnpHttpReply::State feed(UpnpHttpReply* r, const std::string& bytes, size_t step, bool close) {
  // Starting from the reply's current state means a finished reply gets no bytes at all. The loop
  // stops at kDone or kRefused, so trailing bytes such as "MORE" after a 5-byte body are never
  // handed over. With step 7 and 100 bytes there are 15 calls, the last carrying 2 bytes.
  UpnpHttpReply::State s = r->state();
  for (size_t at = 0; at < bytes.size() && s != UpnpHttpReply::kRefused && s != UpnpHttpReply::kDone; at += step)
    s = r->Take(bytes.data() + at, std::min(step, bytes.size() - at));
  // Closed() is only reported to a reply still waiting; a finished one keeps its state.
  if (close && s != UpnpHttpReply::kDone && s != UpnpHttpReply::kRefused) s = r->Closed();
  return s;
}

// A declared length of 65537 or more is refused from the header alone. 65536 is read to the end
// but only 16,383 bytes are kept. Without a length the body runs to the close, and refusal comes
// once it outgrows the cap. A close before the declared length, or inside the headers, is refused,
// as is an oversized header section.
TEST(UpnpHttpReply, ReadsUpToTheCapsAndNoFurther) {
  const std::string big(70000, 'x');
  struct Row {
    const char* what;
    std::string bytes;
    bool close;
    UpnpHttpReply::State state;
    size_t body_size;
  };
  const std::vector<Row> rows = {
      {"with a length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloMORE", false, UpnpHttpReply::kDone, 5},
      {"length in any case, no blank", "HTTP/1.1 200 OK\r\ncontent-length:3\r\n\r\nabc", false, UpnpHttpReply::kDone,
       3},
      {"length 0", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, UpnpHttpReply::kDone, 0},
      {"without a length, to the close", "HTTP/1.1 200 OK\n\nbody", true, UpnpHttpReply::kDone, 4},
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true, UpnpHttpReply::kRefused, 3},
      {"closed in the headers", "HTTP/1.1 200 OK\r\nServer: x", true, UpnpHttpReply::kRefused, 0},
      {"a length of 1 GiB", "HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n", false, UpnpHttpReply::kRefused, 0},
      {"a length of 64 KiB + 1", "HTTP/1.1 200 OK\r\nContent-Length: 65537\r\n\r\n", false, UpnpHttpReply::kRefused, 0},
      {"a body past the cap", "HTTP/1.1 200 OK\r\n\r\n" + big, true, UpnpHttpReply::kRefused, 16383},
      {"a header section past the cap", "HTTP/1.1 200 OK\r\nX: " + big, true, UpnpHttpReply::kRefused, 0},
      {"64 KiB kept to 16,383 bytes", "HTTP/1.1 200 OK\r\nContent-Length: 65536\r\n\r\n" + big.substr(0, 65536), false,
       UpnpHttpReply::kDone, 16383},
  };
  for (const Row& row : rows) {
    // Step 1 splits every line end and the blank line at each byte. Step 7 splits them
    // irregularly. Step 100000 hands each reply over in one call, since the largest is about
    // 70,040 bytes.
    for (size_t step : {size_t{1}, size_t{7}, size_t{100000}}) {
      SCOPED_TRACE(std::string(row.what) + ", pieces of " + std::to_string(step));
      UpnpHttpReply r;
      EXPECT_EQ(feed(&r, row.bytes, step, row.close), row.state);
      // The body size is only checked for finished replies; for refused ones just the cap below
      // applies.
      if (row.state == UpnpHttpReply::kDone) {
        EXPECT_EQ(r.body().size(), row.body_size);
      }
      EXPECT_LE(r.body().size(), UpnpHttpReply::kBodyKept);
    }
  }
}

// The first WANIPConnection service's control URL is taken. The earlier Layer3Forwarding service
// and the later duplicate ("/later") are passed over. Device name fields are read alongside.
TEST(UpnpReplies, TheDescriptionNamesItsConnectionService) {
  const std::string ip_service =
      "<?xml version=\"1.0\"?><root><device><friendlyName>Home Router</friendlyName>"
      "<manufacturer>Acme</manufacturer><modelName>R1</modelName><modelNumber>7</modelNumber>"
      "<serviceList><service><serviceType>urn:schemas-upnp-org:service:Layer3Forwarding:1</serviceType>"
      "<controlURL>/l3f</controlURL></service>"
      "<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
      "<controlURL>/ctl/IPConn</controlURL></service>"
      "<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
      "<controlURL>/later</controlURL></service></serviceList></device></root>";
  UpnpDescription d;
  ASSERT_TRUE(upnp_scan_description(ip_service.data(), ip_service.size(), &d));
  EXPECT_FALSE(d.ppp);
  EXPECT_EQ(d.control_url, "/ctl/IPConn");
  EXPECT_EQ(d.friendly_name, "Home Router");
  EXPECT_EQ(d.manufacturer, "Acme");
  EXPECT_EQ(d.model_name, "R1");
  EXPECT_EQ(d.model_number, "7");

  // The same `d` is reused. Tags and the URN are matched without case, a PPP service sets `ppp`,
  // and an absolute control URL is kept as written.
  const std::string ppp =
      "<SERVICE><SERVICETYPE>URN:schemas-upnp-org:service:WANPPPConnection:1</SERVICETYPE>"
      "<CONTROLURL>http://10.0.0.1:80/ppp</CONTROLURL></SERVICE>";
  ASSERT_TRUE(upnp_scan_description(ppp.data(), ppp.size(), &d));
  EXPECT_TRUE(d.ppp);
  EXPECT_EQ(d.control_url, "http://10.0.0.1:80/ppp");

  const std::string none = "<root><friendlyName>" + std::string(300, 'n') +
                           "</friendlyName><service>"
                           "<serviceType>urn:x</serviceType></service></root>";
  // No connection service makes the scan fail, yet the friendly name is still filled, cut from 300
  // characters to 127.
  EXPECT_FALSE(upnp_scan_description(none.data(), none.size(), &d));
  EXPECT_EQ(d.friendly_name.size(), 127u);
  // A cut reply: the scan stops at the bytes it was given.
  EXPECT_FALSE(upnp_scan_description(ip_service.data(), ip_service.size() / 2, &d));
}

TEST(UpnpReplies, SoapAnswersGiveTheirCodeAndFields) {
  struct Row {
    const char* what;
    std::string body;
    int32_t code;
    bool tcp;
    uint16_t external, internal;
    uint32_t client, external_ip;
    std::string ip_text;
  };
  const std::vector<Row> rows = {
      {"an entry",
       "<s:Envelope><s:Body><u:R><NewExternalPort>4000</NewExternalPort><NewProtocol>TCP</NewProtocol>"
       "<NewInternalPort>4001</NewInternalPort><NewInternalClient>10.77.0.9</NewInternalClient></u:R>"
       "</s:Body></s:Envelope>",
       0, true, 4000, 4001, 0x0A4D0009, 0, ""},
      {"UDP, any case", "<S:BODY><newprotocol>udp</newprotocol></S:BODY>", 0, false, 0, 0, 0, 0, ""},
      {"a fault",
       "<s:Body><s:Fault><detail><UPnPError><errorCode>718</errorCode></UPnPError></detail>"
       "</s:Fault></s:Body>",
       718, false, 0, 0, 0, 0, ""},
      {"no SOAP body", "<html>busy</html>", -1, false, 0, 0, 0, 0, ""},
      {"nothing", "", -1, false, 0, 0, 0, 0, ""},
      {"the external address", "<s:Body><NewExternalIPAddress>203.0.113.9</NewExternalIPAddress></s:Body>", 0, false, 0,
       0, 0, 0xCB007109, "203.0.113.9"},
      {"an external address that is not one",
       "<s:Body><NewExternalIPAddress>" + std::string(40, '1') + "</NewExternalIPAddress></s:Body>", 0, false, 0, 0, 0,
       0, ""},
      {"a port out of range", "<s:Body><NewExternalPort>70000</NewExternalPort></s:Body>", 0, false, 0, 0, 0, 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    UpnpSoapReply r;
    upnp_scan_soap(row.body.data(), row.body.size(), &r);
    EXPECT_EQ(r.error_code, row.code);
    EXPECT_EQ(r.tcp, row.tcp);
    EXPECT_EQ(r.external_port, row.external);
    EXPECT_EQ(r.internal_port, row.internal);
    EXPECT_EQ(r.internal_client, row.client);
    EXPECT_EQ(r.external_ip, row.external_ip);
    EXPECT_EQ(r.external_ip_text, row.ip_text);
  }
}

// tcp = false yields UDP both in NewProtocol and in the description. The client 0x0A4D0002 is
// printed as 10.77.0.2. The SOAPACTION header names the service type passed in and the action.
// CONTENT-LENGTH must equal the size of the body built alongside.
TEST(UpnpRequests, ASoapActionCarriesItsServiceAndArguments) {
  UpnpActionArgs args;
  args.external_port = 4000;
  args.internal_port = 4000;
  args.tcp = false;
  args.client = 0x0A4D0002;
  std::string body;
  std::string header =
      upnp_soap_request(UpnpAction::kAddPortMapping, args, kUpnpWanPpp, "/ctl", "10.77.0.1", 8080, &body);
  EXPECT_EQ(header, "POST /ctl HTTP/1.1\r\nHOST: 10.77.0.1:8080\r\nCONTENT-LENGTH: " + std::to_string(body.size()) +
                        "\r\nCONTENT-TYPE: text/xml; charset=\"utf-8\"\r\nSOAPACTION: "
                        "\"urn:schemas-upnp-org:service:WANPPPConnection:1#AddPortMapping\"\r\n\r\n");
  // find() is used, so only the action element and the envelope's closing lines are pinned, not
  // its opening.
  EXPECT_NE(body.find("<u:AddPortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANPPPConnection:1\">\r\n"
                      "<NewRemoteHost></NewRemoteHost><NewExternalPort>4000</NewExternalPort><NewProtocol>UDP"
                      "</NewProtocol><NewInternalPort>4000</NewInternalPort><NewInternalClient>10.77.0.2"
                      "</NewInternalClient><NewEnabled>1</NewEnabled><NewPortMappingDescription>Corvenloft Sync "
                      "(UDP)</NewPortMappingDescription><NewLeaseDuration>0</NewLeaseDuration></u:AddPortMapping>"
                      "\r\n</s:Body>\r\n</s:Envelope>\r\n"),
            std::string::npos)
      << body;
  // The port is written into Host even when it is 80.
  EXPECT_EQ(upnp_description_request("/d.xml", "10.77.0.1", 80),
            "GET /d.xml HTTP/1.1\r\nHost: 10.77.0.1:80\r\nConnection: close\r\n\r\n");
}

}  // namespace
