// The peer wire protocol against a scripted remote device over plain
// loopback connections (the sync layer's tests run it through tunnels):
// handshakes both ways,
// the messages that announce pieces (bitfields in wire order, haves beyond
// the piece count while the metadata is missing, keep-alives in mid-stream),
// the message-length limit, the extension handshake in its fixed key order,
// the reasons a connection closes when it has nothing more to do, the rate
// settings of a connection to a local peer, and a socket error while a proxy
// is in the way.
#include "transfer/PeerWireConnection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "net/BandwidthChannel.h"
#include "net/NetworkConfig.h"
#include "net/network.h"
#include "tests/common/log_capture.h"
#include "tests/transfer/peer_wire_support.h"
#include "transfer/PeerWireBitfield.h"
#include "transfer/TorrentSession.h"

using namespace wiretest;

namespace {

constexpr uint64_t kPiece = 16384;

// The remote's extension handshake: metadata as extension 7, upload-only as 9.
const char kRemoteExt[] = "d1:md11:upload_onlyi9e11:ut_metadatai7eee";

class Wire : public PeerWireTest {
 protected:
  // A connection of the transfer in its message loop, plain and outgoing.
  PeerWireConnection* Ready(TorrentFile* t, std::unique_ptr<PlainRemote>* remote, const std::string& bits = "") {
    PeerWireConnection* c = ConnectPlain(t, remote);
    ext_ = Answer(t, remote->get(), kRemoteExt, bits);
    EXPECT_TRUE(Run([&] { return c->handshake_completed; }));
    return c;
  }
  std::string ext_;
};

}  // namespace

TEST_F(Wire, HandshakesBothWaysAcceptAnyReservedBytesAndRefuseAnotherProtocol) {
  TorrentFile* t = Seeding(Bytes(3 * kPiece, 1), kPiece);
  Record(remote_id_.data()[19]);
  std::string wrong_name = Handshake(t->key(), remote_id_.data());
  wrong_name[19] = 'X';
  uint8_t other_hash[20] = {9};
  struct Case {
    const char* name;
    int way;             // 0 outgoing plain, 2 incoming (a channel accepted on a plain connection)
    std::string answer;  // what the remote sends (empty: the right handshake)
    const char* reason;  // null: the messages flow
  };
  const Case cases[] = {
      {"outgoing plain, reserved bytes all zero", 0, "", nullptr},
      {"outgoing plain, another protocol name", 0, wrong_name, "Invalid header"},
      {"outgoing plain, another file", 0, Handshake(other_hash, remote_id_.data()), "Invalid header"},
      {"incoming, reserved bytes all zero", 2, "", nullptr},
      {"incoming, another protocol name", 2, wrong_name, "Bad identification string"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    LogCapture log;
    const std::string first = k.answer.empty() ? Handshake(t->key(), remote_id_.data()) : k.answer;
    std::unique_ptr<PlainRemote> plain;
    PeerWireConnection* c = nullptr;
    if (k.way == 0) {
      c = ConnectPlain(t, &plain);
    } else {
      plain = AcceptPlain();
      c = last_channel_;
    }
    Remote* remote = plain.get();
    PlayHandshake(t, c, remote, k.way == 2, first, k.reason, log);
  }
}

TEST_F(Wire, AnIncomingTcpConnectionIsRefusedByTheTransportPolicy) {
  // Peer wire connections reach this device only through tunnels (and
  // relays): a direct one offered to a transfer is refused.
  TorrentFile* t = Seeding(Bytes(2 * kPiece, 2), kPiece);
  LogCapture log;
  PeerWireConnection* c;
  {
    NetworkLock lock;
    c = new PeerWireConnection(kTransportTcp);
    c->start_handshake(t);
  }
  EXPECT_EQ(log.Count(Reason("TCP connections are not allowed")), 1);
  EXPECT_EQ(t->peers().size(), 0u);
  Turns(3);
  EXPECT_FALSE(Alive(c));
}

TEST_F(Wire, BitfieldsTravelInWireOrderBothWays) {
  // 18 pieces; both sides hold 0, 2, 9, 15 and 17 (the hand-written field
  // of PeerWireBitfield_test), and the remote holds piece 1 besides.
  const std::string content = Bytes(18 * kPiece, 3);
  TorrentFile* t = Downloading(content, kPiece);
  {
    NetworkLock lock;
    for (uint64_t p : {0, 2, 9, 15, 17}) t->MarkPieceHave(p);
  }
  std::unique_ptr<PlainRemote> remote;
  const std::string remote_bits("\xE0\x41\x40", 3);  // pieces 0, 1, 2, 9, 15, 17
  PeerWireConnection* c = Ready(t, &remote, Msg(5, remote_bits));
  EXPECT_EQ(sent_bits_.id, 5);
  EXPECT_EQ(sent_bits_.payload, std::string("\xA0\x41\x40", 3));
  ASSERT_TRUE(Run([&] { return c->have_count == 6; }));
  ASSERT_EQ(c->piece_bits.size(), 3);
  EXPECT_EQ(c->piece_bits[0], 0x07);
  EXPECT_EQ(c->piece_bits[1], 0x82);
  EXPECT_EQ(c->piece_bits[2], 0x02);
  // Piece 1 is one this side needs: it asks for it.
  EXPECT_TRUE(c->interested());
  ASSERT_TRUE(Run([&] {
    for (const WireMessage& m : remote->TakeAll())
      if (m.id == 6 && m.U(0) == 1) return true;
    return false;
  }));
}

TEST_F(Wire, MessagesWithMetadataKnown) {
  // 4 pieces; this side holds none, the remote starts with piece 3. Each
  // row on a fresh connection.
  TorrentFile* t = Downloading(Bytes(4 * kPiece, 4), kPiece);
  struct Case {
    const char* name;
    std::string send;
    const char* reason;   // null: stays open
    uint64_t have_count;  // then, with piece 1 announced after the row
  };
  std::string huge = U32(1049601) + std::string(1, '\x07');
  std::string largest = U32(1049600) + std::string(1, '\x07') + U32(9) + U32(0) + std::string(1049591, 'x');
  const Case cases[] = {
      {"bitfield one byte short", Msg(5), "Bad Packet", 0},
      {"bitfield one byte long", Msg(5, std::string(2, '\xF0')), "Bad Packet", 0},
      {"bitfield of the right length", Msg(5, std::string(1, '\xA0')), nullptr, 3},
      {"have beyond the piece count", Msg(4, U32(4)), "Bad Packet", 0},
      {"have of a piece already announced", Msg(4, U32(3)), nullptr, 2},
      {"choke, unchoke, interested, not interested, port", Msg(0) + Msg(1) + Msg(2) + Msg(3) + Msg(9, "\x1A\x0B"),
       nullptr, 2},
      {"choke with a payload", Msg(0, "x"), "Bad Packet", 0},
      {"port one byte short", Msg(9, "\x1A"), "Bad Packet", 0},
      {"an unknown message id", Msg(10), "Bad Packet", 0},
      {"a keep-alive between two haves", Msg(4, U32(0)) + U32(0) + Msg(4, U32(2)), nullptr, 4},
      {"a length one above the limit", huge, "Invalid packet length", 0},
      {"a piece message of exactly the limit (piece unknown, dropped)", largest, nullptr, 2},
      {"a reject of a request never sent", Triple(16, 0, 0, kPiece), "Bad Packet", 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    LogCapture log;
    std::unique_ptr<PlainRemote> remote;
    PeerWireConnection* c = Ready(t, &remote, Msg(5, "\x10"));
    remote->Send(k.send);
    if (k.reason) {
      EXPECT_TRUE(Run([&] { return remote->closed; }));
      EXPECT_EQ(log.Count(Reason(k.reason)), 1);
      continue;
    }
    // A have of piece 1 after the row shows that everything before was read.
    remote->Send(Msg(4, U32(1)));
    EXPECT_TRUE(Run([&] { return c->have_count == k.have_count; }));
    EXPECT_FALSE(c->closing());
    NetworkLock lock;
    c->disconnect("case ends", false);
  }
}

TEST_F(Wire, WithoutMetadataAnyBitfieldAndHavesUpTo65535AreTaken) {
  TorrentFile* t = WithoutMetadata(Bytes(4 * kPiece, 5), kPiece);
  struct Case {
    const char* name;
    std::string send;
    const char* reason;
    uint64_t bits_count;
  };
  const Case cases[] = {
      {"a bitfield of 3 bytes", Msg(5, std::string("\xFF\x00\x01", 3)), nullptr, 24},
      {"an empty bitfield", Msg(5), nullptr, 0},
      {"have of piece 65535", Msg(4, U32(65535)), nullptr, 65536},
      {"have of piece 70000", Msg(4, U32(70000)), "Bad Packet", 0},
      {"have all", Msg(14), nullptr, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    LogCapture log;
    std::unique_ptr<PlainRemote> remote;
    PeerWireConnection* c = Ready(t, &remote);
    EXPECT_EQ(sent_bits_.id, 15);  // nothing held yet
    remote->Send(k.send + Msg(0));
    if (k.reason) {
      EXPECT_TRUE(Run([&] { return remote->closed; }));
      EXPECT_EQ(log.Count(Reason(k.reason)), 1);
      continue;
    }
    EXPECT_TRUE(Run([&] { return c->have_bits_count() == k.bits_count; }));
    Turns(3);
    EXPECT_FALSE(c->closing());
    NetworkLock lock;
    c->disconnect("case ends", false);
  }
}

TEST_F(Wire, TheExtensionHandshakeKeepsItsKeyOrder) {
  const std::string content = Bytes(3 * kPiece, 6);
  struct Case {
    const char* name;
    int kind;  // 0 seeding, 1 downloading, 2 without metadata
    bool metadata_size;
    bool upload_only;
  };
  const Case cases[] = {
      {"a seed", 0, true, true},
      {"a downloader with metadata", 1, true, false},
      {"a transfer without metadata", 2, false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TorrentFile* t = k.kind == 0   ? Seeding(content, kPiece)
                     : k.kind == 1 ? Downloading(content, kPiece)
                                   : WithoutMetadata(content, kPiece);
    std::unique_ptr<PlainRemote> remote;
    Ready(t, &remote);
    std::string want = "d12:complete_agoi-1e1:md11:upload_onlyi3e11:ut_metadatai2ee";
    if (k.metadata_size) want += "13:metadata_sizei" + std::to_string(t->metadata_size()) + "e";
    NetworkLock lock;
    want += "1:pi" + std::to_string(TorrentSession::Instance()->GetExternalPort(true)) + "e";
    want += "4:reqqi1024e7:max_reqi1048576e";
    if (k.upload_only) want += "11:upload_onlyi1e";
    want += "1:v21:Corvenloft Sync 2.3.76:yourip4:" + std::string("\x7F\0\0\x01", 4) + "e";
    EXPECT_EQ(ext_, want);
  }
}

TEST_F(Wire, WhatTheRemoteExtensionHandshakeSets) {
  TorrentFile* t = Downloading(Bytes(3 * kPiece, 7), kPiece);
  struct Case {
    std::string dict;
    uint32_t max_requests;
    int32_t blocks_per_request;
    const char* client;
  };
  const Case cases[] = {
      {"d4:reqqi0ee", 1, 0, "Sync"},           {"d4:reqqi5000ee", 1024, 0, "Sync"},
      {"d7:max_reqi65535ee", 1024, 0, "Sync"}, {"d7:max_reqi1048576ee", 1024, 8, "Sync"},
      {"d7:max_reqi98304ee", 1024, 3, "Sync"}, {"d1:v0:e", 1024, 0, "Sync"},
      {"d1:v7:Other 1e", 1024, 0, "Other 1"},  {"d1:v9:-UNKNOW-xe", 1024, 0, "Sync"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.dict);
    std::unique_ptr<PlainRemote> remote;
    PeerWireConnection* c = ConnectPlain(t, &remote);
    Answer(t, remote.get(), k.dict, Msg(5, "\x80"));
    remote->Send(Msg(4, U32(1)));
    ASSERT_TRUE(Run([&] { return c->have_count == 2; }));
    EXPECT_EQ(c->client_name(), k.client);
    EXPECT_EQ(c->max_requests(), k.max_requests);
    EXPECT_EQ(c->blocks_per_request(), k.blocks_per_request);
    NetworkLock lock;
    c->disconnect("case ends", false);
  }
}

TEST_F(Wire, ConnectionsThatHaveNothingMoreToDoClose) {
  const std::string content = Bytes(4 * kPiece, 8);
  TorrentFile* seed = Seeding(content, kPiece);
  TorrentFile* half = Downloading(content, kPiece);
  {
    NetworkLock lock;
    half->MarkPieceHave(0);
    half->MarkPieceHave(1);
  }
  struct Case {
    const char* name;
    TorrentFile* t;
    std::string ext;
    std::string bits;
    const char* reason;  // null: stays open
  };
  const Case cases[] = {
      {"a seed meets a seed", seed, kRemoteExt, Msg(14), "Is seed"},
      {"a seed meets an upload-only peer", seed, "d11:upload_onlyi1ee", Msg(5, "\x80"), "Not downloading"},
      {"the remote offers nothing new and only uploads", half, "d11:upload_onlyi1ee", Msg(5, "\x80"),
       "Not downloading"},
      {"both hold the same pieces", half, kRemoteExt, Msg(5, "\xC0"), "Synced"},
      {"the remote has a piece this side lacks", half, kRemoteExt, Msg(5, "\x20"), nullptr},
      {"a seed meets a downloader", seed, kRemoteExt, Msg(15), nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    LogCapture log;
    std::unique_ptr<PlainRemote> remote;
    PeerWireConnection* c = ConnectPlain(k.t, &remote);
    Answer(k.t, remote.get(), k.ext, k.bits);
    if (k.reason) {
      EXPECT_TRUE(Run([&] { return remote->closed; }));
      EXPECT_EQ(log.Count(Reason(k.reason)), 1);
      continue;
    }
    Turns(5);
    EXPECT_FALSE(c->closing());
    NetworkLock lock;
    c->disconnect("case ends", false);
  }
}

TEST_F(Wire, ALocalPeerJoinsTheSessionChannelsAndIsLimitedOnlyWhenLocalPeersAre) {
  // Loopback is the local network: an outgoing connection there never joins
  // the channel of internet traffic (it was attached before its address was
  // known), and its rate-limited option follows the session's setting. A
  // limited one starts its peak estimates at the global limits, not a
  // thousand times below them.
  const GlobalBandwidthChannels& globals = create_global_bandwidth_channels();
  constexpr int64_t kUp = 300000, kDown = 200000;
  {
    NetworkLock lock;
    globals.global->send_limit = kUp;
    globals.global->receive_limit = kDown;
  }
  TorrentFile* t = Seeding(Bytes(2 * kPiece, 9), kPiece);
  TorrentSessionSettings& settings = TorrentSession::Instance()->GetSettings();
  const bool saved = settings.rate_limit_local_peers;
  for (bool limit_local : {false, true}) {
    SCOPED_TRACE(limit_local ? "local peers limited" : "local peers free");
    settings.rate_limit_local_peers = limit_local;
    std::unique_ptr<PlainRemote> remote;
    PeerWireConnection* c = Ready(t, &remote);
    NetworkLock lock;
    const RateRecord& r = c->rate();
    auto joined = [&r](const BandwidthChannel* channel) {
      for (int i = 0; i < r.channel_count; i++)
        if (r.channels[i] == channel) return true;
      return false;
    };
    EXPECT_TRUE(joined(&t->bandwidth_channel()));
    EXPECT_TRUE(joined(globals.global));
    EXPECT_TRUE(joined(globals.peers));
    EXPECT_FALSE(joined(globals.internet_tcp));
    EXPECT_EQ((c->options() & kTcpRateLimited) != 0, limit_local);
    EXPECT_FALSE(r.flags & kRateWideArea);
    EXPECT_EQ(r.send_weight, 1);
    EXPECT_EQ(r.receive_weight, 1);
    // A second tick may have passed meanwhile: a peak loses at most a tenth.
    if (limit_local) {
      EXPECT_GE(r.send_peak, kUp * 9 / 10);
      EXPECT_GE(r.receive_peak, kDown * 9 / 10);
    } else {
      EXPECT_LT(r.send_peak, kDown / 10);
      EXPECT_LT(r.receive_peak, kDown / 10);
    }
    c->disconnect("case ends", false);
  }
  settings.rate_limit_local_peers = saved;
  NetworkLock lock;
  globals.global->send_limit = globals.global->receive_limit = 0;
}

TEST_F(Wire, ASocketErrorDuringTheProxyPhasesStillEndsTheConnectionThroughDisconnect) {
  TorrentFile* t = Seeding(Bytes(3 * kPiece, 6), kPiece);
  auto open_listener = [](int* port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd, 1), 0);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
  };
  int refusing_port = 0, hanging_port = 0;
  close(open_listener(&refusing_port));  // nothing listens there any more
  const int hanging = open_listener(&hanging_port);
  struct Case {
    const char* name;
    int port;
    bool hang_up;  // the proxy accepts, then hangs up during the exchange
    const char* reason;
  };
  const Case cases[] = {
      {"the proxy refuses the connection", refusing_port, false, "Peer error: Connection refused"},
      {"the proxy hangs up during the exchange", hanging_port, true, "got eof from remote"},
  };
  const NetworkConfig saved = network_get_config();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    LogCapture log;
    NetworkConfig proxied = saved;
    proxied.proxy_p2p = true;
    proxied.proxy_type = kProxySocks5;
    proxied.proxy_host = "127.0.0.1";
    proxied.proxy_port = k.port;
    network_set_config(proxied);
    PeerWireConnection* c;
    {
      NetworkLock lock;
      c = new PeerWireConnection(kTransportTcp);
      c->AttachToTorrent(t);
      c->SetPeer(Record(0xB3));
      c->Connect(SockAddr::from_ip4(0x7F000001, 9), nullptr);
    }
    Track(c);
    if (k.hang_up) {
      int fd = -1;
      ASSERT_TRUE(Run([&] { return (fd = accept(hanging, nullptr, nullptr)) >= 0; }));
      close(fd);
    }
    EXPECT_TRUE(Run([&] { return !Alive(c); }));
    EXPECT_EQ(log.Count("disconnect - reason: "), 1) << log.Text();
    EXPECT_EQ(log.Count(Reason(k.reason)), 1);
    EXPECT_TRUE(t->peers().empty());
    EXPECT_EQ(PeerWireConnection::connecting_count(true), 0);
  }
  network_set_config(saved);
  close(hanging);
}
