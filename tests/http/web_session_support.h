// Web sessions in tests: a session connection over a socket pair whose
// request handler does nothing (the test parks it or answers it), and the
// events of a poll answer read back through the JSON reader.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "foundation/BencJson.h"
#include "foundation/codecs.h"
#include "http/HttpSessionConnection.h"
#include "tests/http/http_support.h"

namespace httptest {

// The "Authorization: Basic" header line of these credentials.
inline std::string basic(const std::string& user, const std::string& password) {
  std::string plain = user + ":" + password;
  size_t n = 0;
  char* text = base64_encode(plain.data(), plain.size(), &n, false, false);
  std::string out = "Authorization: Basic " + std::string(text, n) + "\r\n";
  free(text);
  return out;
}

class IdleSessionConnection : public HttpSessionConnection {
 public:
  IdleSessionConnection() : HttpSessionConnection(SockAddr::parse("127.0.0.1:40001")) {}

 protected:
  void handle_request() override {}
};

// Closes the client's end and turns the loop until the server has let its
// connection go, so that no test leaves connections to the next one.
inline void close_client(int fd) {
  close(fd);
  turns(5);
}

// The connection and the client's end of its socket.
struct Parked {
  IdleSessionConnection* connection = new IdleSessionConnection;
  int fd = attach(connection);
  ~Parked() { close_client(fd); }
};

// The body of the first whole answer in `got`.
inline std::string body_of(const std::string& got) {
  size_t end = got.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : got.substr(end + 4);
}

// (id, value text) of each event of a poll answer, in the answer's order.
inline std::vector<std::pair<int64_t, std::string>> polled_events(const std::string& body) {
  std::vector<std::pair<int64_t, std::string>> out;
  BencJson json(body.data(), static_cast<int64_t>(body.size()));
  BencEntity* doc = json.result().list_at(0);
  BencEntity* list = doc ? doc->get_list("value") : nullptr;
  for (int64_t i = 0; list && i < list->list_size(); i++) {
    BencEntity* e = list->list_at(i);
    out.emplace_back(e->get_int64("id"), e->get_string("value"));
  }
  return out;
}

}  // namespace httptest
