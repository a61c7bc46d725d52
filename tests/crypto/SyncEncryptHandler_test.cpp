// The SRP handshake and stream of peer connections, driven without sockets:
// pairs of folder keys that must agree, streams cut at arbitrary places,
// forged handshake messages that must end the connection with error 54,
// public values with a zero top byte, and the rules for plain data.
#include "crypto/SyncEncryptHandler.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "crypto/SrpEngine.h"
#include "crypto/SrpGroups.h"
#include "foundation/DebugOptions.h"
#include "foundation/codecs.h"
#include "foundation/qvlog.h"
#include "tests/crypto/folder_key_list.h"
#include "tests/crypto/handshake_pair.h"

using namespace handshake_test;

namespace {

bool collect(void* context, const char* line) {
  if (line) static_cast<std::string*>(context)->append(line).append("\n");
  return true;
}

std::string log_text() {
  std::string log;
  log_dump_ring(collect, &log);
  return log;
}

// How many log lines end with "]: " and the text.
size_t count_lines(const std::string& text) {
  const std::string log = log_text(), needle = "]: " + text + "\n";
  size_t n = 0;
  for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) n++;
  return n;
}

std::string bytes_of(const Vector<uint8_t>& v) {
  return std::string(reinterpret_cast<const char*>(v.begin()), size_t(v.size()));
}

std::string hex_of(const Vector<uint8_t>& v) { return std::string(hex_encode(v.begin(), size_t(v.size()))); }

class SyncEncryptHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DebugOptions::create();
    test_keys::Clear();
  }
  void TearDown() override { test_keys::Clear(); }

  // The accepting side serves `server_text`; the connecting side holds
  // `client_text`.
  void Start(Link& link, const qstring& client_text, const qstring& server_text, bool plain = false) {
    server_key_ = CreateUnmanagedFolderKey(server_text.c_str());
    client_key_ = CreateUnmanagedFolderKey(client_text.c_str());
    ASSERT_TRUE(server_key_ && client_key_);
    test_keys::Clear();
    test_keys::Add(server_key_);
    link.client.handler = EncryptHandler::CreateForOutgoing(client_key_, plain, kRoleConnecting);
    ASSERT_TRUE(link.client.srp());
  }

  std::shared_ptr<FolderKey> server_key_, client_key_;
};

// The text of a third-generation read-only key with the same share id as
// `ro_text` (the first 20 bytes) but a different content part: a wrong key
// for the same folder.
qstring forged_read_only(const qstring& ro_text) {
  auto ro = SyncSecret::Parse(ro_text.c_str());
  Vector<uint8_t> bytes = ro->GetReadAccessKey();
  bytes[35] ^= 0x5A;
  return qstring((std::string("E") + base32_encode(bytes)).c_str());
}

}  // namespace

// Every pair of keys of one family reaches one type on both sides and then
// carries 200,000 bytes each way, cut differently on each side and decrypted
// in turn by both of the handler's calls.
TEST_F(SyncEncryptHandlerTest, KeyFamiliesAgreeAndCarryStreams) {
  auto d = SyncSecret::Parse(SyncSecret::GenerateV3().c_str());
  auto a = SyncSecret::Parse(SyncSecret::GenerateV2().c_str());
  const qstring D = d->GetText(), E = d->GetReadOnlyText(), F = d->GetEncryptedText();
  const qstring A = a->GetText(), B = a->GetReadOnlyText();
  const qstring C = SyncSecret::GenerateInvitation();
  struct Case {
    qstring client, server;
    uint32_t type;
    size_t chunk;  // 0: random sizes
    bool hand_over;
  } cases[] = {
      {D, D, kConnectionReaders, 0, false},  {E, D, kConnectionReaders, 1, false},
      {D, E, kConnectionReaders, 0, true},   {F, D, kConnectionEncrypted, 0, false},
      {D, F, kConnectionEncrypted, 7, true}, {F, E, kConnectionEncrypted, 0, false},
      {A, B, kConnectionReaders, 0, false},  {C, C, kConnectionReaders, 0, false},
  };
  const std::string up = random_bytes_of(200000, 1), down = random_bytes_of(200000, 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client + " -> " + c.server);
    Link link;
    link.fixed_chunk = c.chunk;
    link.into = true;
    ASSERT_NO_FATAL_FAILURE(Start(link, c.client, c.server));
    // Written before the handshake: sent first once it is done.
    link.send(link.client, "early bytes ");
    EXPECT_FALSE(link.client.handler->IsEstablished());
    link.pump();
    ASSERT_TRUE(link.client.handler->IsEstablished());
    ASSERT_TRUE(link.server.handler && link.server.handler->IsEstablished());
    EXPECT_EQ(link.client.handler->GetKeyType(), c.type);
    EXPECT_EQ(link.server.handler->GetKeyType(), c.type);
    EXPECT_EQ(link.server.handler->key()->GetFolderKey(), server_key_);
    EXPECT_EQ(link.server.received, "early bytes ");

    link.fixed_chunk = 0;
    link.max_chunk = 70000;  // pieces larger than one keystream block too
    link.send(link.client, up, c.hand_over);
    link.send(link.server, down, c.hand_over);
    link.pump();
    EXPECT_TRUE(link.server.received.substr(12) == up);
    EXPECT_TRUE(link.client.received == down);
    EXPECT_EQ(link.client.socket.error, 0);
    EXPECT_EQ(link.server.socket.error, 0);
    // Nothing of the stream crossed in the clear.
    std::string wire;
    for (const std::string& w : link.client.socket.writes) wire += w;
    EXPECT_EQ(wire.find(up.substr(1000, 64)), std::string::npos);
  }
}

namespace {

// Which write of which side is forged, and what the victim must log.
struct Forgery {
  const char* what;
  bool of_client;  // the connecting side's write is changed, else the accepting side's
  size_t index;    // connecting side: 0 magic, 1 hello, 2 proof; accepting: 0 public, 1 proof
  std::function<void(std::string&)> change;
  const char* line;            // null: the handshake still succeeds
  const char* then = nullptr;  // the state's line that follows `line`
};

// Changes one key of a framed message (erased when `value` is null).
std::function<void(std::string&)> set_key(const char* key, std::string value, bool erase = false) {
  return [=](std::string& framed) {
    BencEntity d = message_dict(framed);
    d.erase(key);
    if (!erase) d.set_string(key, value.data(), int64_t(value.size()));
    framed = frame(d);
  };
}

// N + delta (|delta| small) as big-endian bytes. N is odd and its last
// byte is far from 0 and 255, so only that byte changes.
std::string group_n_plus(int delta) {
  const SrpGroup* g = srp_get_group(kSrpHandshakeGroup);
  std::string s(reinterpret_cast<const char*>(g->N), size_t(g->N_length));
  s.back() = char(uint8_t(s.back()) + delta);
  return s;
}

}  // namespace

TEST_F(SyncEncryptHandlerTest, ForgedMessagesEndTheHandshake) {
  auto d = SyncSecret::Parse(SyncSecret::GenerateV3().c_str());
  const std::string N = group_n_plus(0);
  // Adds an "x" of filler until the body is exactly `body` bytes long.
  auto pad_hello_to = [](size_t body) {
    return [body](std::string& framed) {
      for (size_t fill = 0; fill < body; fill++) {
        BencEntity m = message_dict(framed);
        std::string f(fill, 'x');
        m.set_string("x", f.data(), int64_t(f.size()));
        std::string padded = frame(m);
        if (padded.size() == body + 4) {
          framed = padded;
          return;
        }
      }
      framed.clear();  // no fill fits: make the row fail visibly
    };
  };
  const Forgery cases[] = {
      {"a hello of 1024 bytes is read", true, 1, pad_hello_to(1024), nullptr},
      {"length 1025", true, 1, [](std::string& f) { f = frame(std::string(1025, 'd')); }, "bad msg len 1025",
       "bad message (STATE_BEGIN)"},
      {"a list, not a dictionary", true, 1, [](std::string& f) { f = frame("le"); }, "bad dict",
       "bad message (STATE_BEGIN)"},
      {"hello without share", true, 1, set_key("share", "", true), "bad message (STATE_BEGIN)"},
      {"unknown share", true, 1, set_key("share", std::string(20, '\7')), "bad shareID (STATE_BEGIN)"},
      {"nonce of 15 bytes", true, 1, set_key("nonce", std::string(15, 'n')), "bad nonce (STATE_BEGIN)"},
      {"nonce of 17 bytes", true, 1, set_key("nonce", std::string(17, 'n')), "bad nonce (STATE_BEGIN)"},
      {"proof of 19 bytes", true, 2, set_key("resp", std::string(19, 'r')),
       "failed to verify client hash (STATE_WAITING_CLIENT_PUB)"},
      {"proof of 21 bytes", true, 2, set_key("resp", std::string(21, 'r')),
       "failed to verify client hash (STATE_WAITING_CLIENT_PUB)"},
      {"wrong proof", true, 2, set_key("resp", std::string(20, 'r')),
       "failed to verify client hash (STATE_WAITING_CLIENT_PUB)"},
      {"proof without pub", true, 2, set_key("pub", "", true), "bad dict (STATE_WAITING_CLIENT_PUB)"},
      {"A = 0", true, 2, set_key("pub", std::string(1, '\0')), "SRP compute key failed (STATE_WAITING_CLIENT_PUB)"},
      {"A = 1", true, 2, set_key("pub", "\x01"), "SRP compute key failed (STATE_WAITING_CLIENT_PUB)"},
      {"A = N - 1", true, 2, set_key("pub", group_n_plus(-1)), "SRP compute key failed (STATE_WAITING_CLIENT_PUB)"},
      {"A = N", true, 2, set_key("pub", N), "SRP compute key failed (STATE_WAITING_CLIENT_PUB)"},
      {"A = N + 1", true, 2, set_key("pub", group_n_plus(1)), "SRP compute key failed (STATE_WAITING_CLIENT_PUB)"},
      {"A longer than N", true, 2, set_key("pub", std::string(1, '\1') + N),
       "SRP compute key failed (STATE_WAITING_CLIENT_PUB)"},
      {"server public without salt", false, 0, set_key("salt", "", true), "bad message (STATE_WAITING_SERVER_PUB)"},
      {"B = 0", false, 0, set_key("pub", std::string(1, '\0')), "SRP compute key failed (STATE_WAITING_SERVER_PUB)"},
      {"B = N", false, 0, set_key("pub", N), "SRP compute key failed (STATE_WAITING_SERVER_PUB)"},
      {"server proof of 21 bytes", false, 1, set_key("resp", std::string(21, 'r')),
       "failed to verify server hash (STATE_WAITING_SERVER_RESP)"},
      {"server nonce of 15 bytes", false, 1, set_key("nonce", std::string(15, 'n')),
       "bad message (STATE_WAITING_SERVER_RESP)"},
  };
  for (const Forgery& c : cases) {
    SCOPED_TRACE(c.what);
    Link link;
    ASSERT_NO_FATAL_FAILURE(Start(link, d->GetText(), d->GetText()));
    Side& forger = c.of_client ? link.client : link.server;
    forger.socket.tamper = [&c](size_t index, std::string& bytes) {
      if (index == c.index) c.change(bytes);
    };
    std::map<std::string, size_t> before;
    for (const char* line : {c.line, c.then})
      if (line) before[line] = count_lines(line);
    link.client.handler->Encrypt(nullptr, 0, &link.client.socket, false);
    link.pump();
    Side& victim = c.of_client ? link.server : link.client;
    if (!c.line) {
      EXPECT_TRUE(link.server.handler->IsEstablished());
      EXPECT_TRUE(link.client.handler->IsEstablished());
      continue;
    }
    EXPECT_EQ(victim.socket.error, kHandshakeFailedError);
    EXPECT_EQ(victim.socket.error_text, "SyncEncryptHandler");
    ASSERT_TRUE(victim.srp());
    EXPECT_TRUE(victim.srp()->failed());
    EXPECT_FALSE(victim.handler->IsEstablished());
    for (const char* line : {c.line, c.then}) {
      if (line) {
        EXPECT_GT(count_lines(line), before[line]) << line;
      }
    }
    // Once failed, the handler neither passes bytes up nor sends any.
    size_t writes = victim.socket.writes.size();
    std::string more = frame("d1:xi1ee");
    size_t len = more.size();
    EXPECT_EQ(victim.handler->Decrypt(reinterpret_cast<const uint8_t*>(more.data()), &len, &victim.socket), nullptr);
    victim.handler->Encrypt(reinterpret_cast<const uint8_t*>("data"), 4, &victim.socket, false);
    EXPECT_EQ(victim.socket.writes.size(), writes);
  }
}

// A connecting side that holds a key of the same folder (same share id) but
// a different secret is refused by the accepting side, which logs no key.
TEST_F(SyncEncryptHandlerTest, WrongKeyIsRefusedWithoutLoggingKeys) {
  auto d = SyncSecret::Parse(SyncSecret::GenerateV3().c_str());
  const qstring wrong = forged_read_only(d->GetReadOnlyText());
  ASSERT_EQ(bytes_of(SyncSecret::Parse(wrong.c_str())->GetShareId()), bytes_of(d->GetShareId()));
  for (bool wrong_on_client : {true, false}) {
    SCOPED_TRACE(wrong_on_client ? "wrong key connects" : "wrong key accepts");
    Link link;
    ASSERT_NO_FATAL_FAILURE(wrong_on_client ? Start(link, wrong, d->GetText()) : Start(link, d->GetText(), wrong));
    link.send(link.client, "secret payload");
    link.pump();
    EXPECT_EQ(link.server.socket.error, kHandshakeFailedError);
    EXPECT_EQ(link.server.socket.error_text, "SyncEncryptHandler");
    EXPECT_FALSE(link.server.handler->IsEstablished());
    EXPECT_FALSE(link.client.handler->IsEstablished());
    EXPECT_EQ(link.server.received, "");
  }
  const std::string log = log_text();
  EXPECT_NE(log.find("failed to verify client hash (STATE_WAITING_CLIENT_PUB)"), std::string::npos);
  auto w = SyncSecret::Parse(wrong.c_str());
  for (const std::string& secret :
       {std::string(d->GetText().c_str() + 1), std::string(wrong.c_str() + 1), hex_of(d->GetReadAccessKey()),
        hex_of(w->GetReadAccessKey()), hex_of(d->GetShareKey())}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

namespace {

// The first exponent from `start` up whose public value has a zero top byte
// (159 bytes instead of 160): A = g^(a + 1280) for the client, B = k*v + g^b
// for the server with its user, password and salt.
Vector<uint8_t> exponent_for_short_public(bool server, const Vector<uint8_t>& user, const Vector<uint8_t>& password,
                                          const Vector<uint8_t>& salt) {
  const SrpGroup* g = srp_get_group(kSrpHandshakeGroup);
  for (uint32_t i = 1; i < 100000; i++) {
    auto s = SrpSession::Create(server ? SrpServerMethod() : SrpClientMethod());
    srp_set_username(s.get(), user.begin(), int(user.size()));
    srp_set_params(s.get(), g->N, g->N_length, g->g, g->g_length, salt.begin(), int(salt.size()));
    srp_set_auth_password(s.get(), password.begin(), int(password.size()));
    uint8_t e[32] = {};
    e[28] = uint8_t(i >> 24), e[29] = uint8_t(i >> 16), e[30] = uint8_t(i >> 8), e[31] = uint8_t(i);
    SrpBytes pub;
    if (srp_gen_pub_with_secret(s.get(), e, 32, &pub) == 0 && pub.length() < g->N_length) {
      Vector<uint8_t> out;
      out.append(e, 32);
      return out;
    }
  }
  return Vector<uint8_t>();
}

}  // namespace

// About one handshake in 256 has A or B with a zero top byte: such a value
// travels without it and both proofs still match.
TEST_F(SyncEncryptHandlerTest, PublicValuesWithZeroTopByte) {
  // A fixed key and salt keep the search below, and the lengths, repeatable.
  uint8_t seed[20];
  for (int i = 0; i < 20; i++) seed[i] = uint8_t(7 * i + 1);
  auto d = SyncSecret::Parse((qstring("D") + base32_encode(seed, 20)).c_str());
  ASSERT_TRUE(d);
  Vector<uint8_t> salt;
  for (int i = 0; i < 16; i++) salt.push_back(uint8_t(0x30 + i));
  const Vector<uint8_t> user = d->GetShareId();
  const Vector<uint8_t> password = d->GetReadAccessKey();
  const Vector<uint8_t> a = exponent_for_short_public(false, user, password, salt);
  const Vector<uint8_t> b = exponent_for_short_public(true, user, password, salt);
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  Vector<uint8_t> ordinary;
  ordinary.append(reinterpret_cast<const uint8_t*>("\xC3\x11\x42"), 3);
  struct Case {
    const char* what;
    const Vector<uint8_t>* client;
    const Vector<uint8_t>* server;
    size_t a_length, b_length;
  } cases[] = {
      {"short A", &a, &ordinary, 159, 160},
      {"short B", &ordinary, &b, 160, 159},
      {"both short", &a, &b, 159, 159},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Link link;
    ASSERT_NO_FATAL_FAILURE(Start(link, d->GetText(), d->GetText()));
    link.client.srp()->FixSecretsForTesting(*c.client, Vector<uint8_t>());
    auto server = std::make_unique<SyncEncryptHandler>(false);
    server->FixSecretsForTesting(*c.server, salt);
    link.server.handler = std::move(server);
    link.send(link.client, "after");
    link.pump();
    ASSERT_TRUE(link.client.handler->IsEstablished());
    ASSERT_TRUE(link.server.handler->IsEstablished());
    EXPECT_EQ(link.server.received, "after");
    size_t n = 0;
    ASSERT_GE(link.client.socket.writes.size(), 3u);
    ASSERT_GE(link.server.socket.writes.size(), 1u);
    message_dict(link.client.socket.writes[2]).get_bytes("pub", &n);
    EXPECT_EQ(n, c.a_length);
    message_dict(link.server.socket.writes[0]).get_bytes("pub", &n);
    EXPECT_EQ(n, c.b_length);
  }
}

// Plain data after the handshake only where the accepting side allows it,
// and only on a whole classic header; a short first chunk waits for more.
TEST_F(SyncEncryptHandlerTest, PlainDataRules) {
  auto d = SyncSecret::Parse(SyncSecret::GenerateV3().c_str());
  const std::string header = std::string("\x13") + "Corvenloft protocol";
  const std::string hello = header + random_bytes_of(48, 3);
  struct Case {
    const char* what;
    bool client_plain, server_allows;
    size_t first_chunk;  // the first application bytes arrive in pieces this long
    int server_mode;
  } cases[] = {
      {"plain, header in one piece", true, true, 0, SyncEncryptHandler::kDataPlain},
      {"plain, header in 5-byte pieces", true, true, 5, SyncEncryptHandler::kDataPlain},
      {"encrypted, first piece 3 bytes", false, true, 3, SyncEncryptHandler::kDataEncrypted},
      {"encrypted, plain allowed", false, true, 0, SyncEncryptHandler::kDataEncrypted},
      {"plain asked, not allowed", true, false, 0, SyncEncryptHandler::kDataEncrypted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Link link;
    link.into = true;  // declined until the data is known to be encrypted
    link.server.allow_plain = c.server_allows;
    ASSERT_NO_FATAL_FAILURE(Start(link, d->GetText(), d->GetText(), c.client_plain));
    link.client.handler->Encrypt(nullptr, 0, &link.client.socket, false);
    link.pump();
    ASSERT_TRUE(link.server.handler && link.server.handler->IsEstablished());
    link.fixed_chunk = c.first_chunk;
    link.send(link.client, hello);
    link.pump();
    link.fixed_chunk = 0;
    EXPECT_EQ(link.server.srp()->data_mode(), c.server_mode);
    bool readable = c.server_mode == SyncEncryptHandler::kDataPlain || !c.client_plain;
    EXPECT_EQ(link.server.received == hello, readable);
    std::string app_wire;
    for (size_t i = 3; i < link.client.socket.writes.size(); i++) app_wire += link.client.socket.writes[i];
    EXPECT_EQ(app_wire == hello, c.client_plain);
    if (c.server_mode != SyncEncryptHandler::kDataPlain) continue;
    // The answer goes back in the clear as well.
    link.send(link.server, "answer");
    link.pump();
    EXPECT_EQ(link.server.socket.writes.back(), "answer");
    EXPECT_EQ(link.client.received, "answer");
  }
}
