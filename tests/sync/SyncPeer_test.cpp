// The peer record: its saved form and which address it keeps, records that
// a load refuses, the transfer limit by bytes in flight and by the time
// small files hold their slots, failed downloads that block a file until
// they expire, and the rate meter's samples.
#include "sync/SyncPeer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "foundation/Clock.h"
#include "foundation/SyncSerializer.h"
#include "foundation/bencoding.h"
#include "foundation/qvlog.h"
#include "runtime/CoreLock.h"
#include "tests/common/log_capture.h"
#include "tests/files/entry_support.h"

namespace {

// Builds a PeerID whose kSize bytes count up from tag (tag, tag+1, ...), wrapping at 256 through
// the uint8_t cast, so different tags give different ids.
PeerID some_id(uint8_t tag) {
  uint8_t bytes[PeerID::kSize];
  for (size_t i = 0; i < PeerID::kSize; i++) bytes[i] = static_cast<uint8_t>(tag + i);
  return PeerID(bytes);
}

// Parses the text and fails the current test, naming the text, if parsing did not succeed; the
// address is returned either way, so a bad literal shows as a failed expectation rather than a
// crash.
SockAddr addr(const char* text) {
  bool ok = false;
  SockAddr a = SockAddr::parse(text, &ok);
  EXPECT_TRUE(ok) << text;
  return a;
}

// The saved dictionary of a peer, parsed back.
BencEntity saved_form(const SyncPeer& peer) {
  // Writes the peer with Save and parses the bytes back; a parse that returns null fails the test
  // and leaves e default-constructed.
  SyncSerializer out;
  peer.Save(out);
  BencEntity e;
  EXPECT_NE(e.parse(out.data(), out.data() + out.length()), nullptr);
  return e;
}

// Each search restarts one character past the last hit, so overlapping matches count too: "aaa"
// holds "aa" twice.
int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// Returns the raw saved bytes instead of a parsed dictionary, so a test can check the order in
// which keys were written by comparing find positions.
std::string keys_in_order(const SyncPeer& peer) {
  SyncSerializer out;
  peer.Save(out);
  return std::string(out.data(), static_cast<size_t>(out.length()));
}

}  // namespace

TEST(SyncPeer, SaveAndLoadKeepTheRecordsValues) {
  // The fake clock makes the touch times exact; the five seconds between TouchDataSent and
  // TouchDataRecv are what the GetLastDataRecv check expects.
  FakeClock clock;
  SyncPeer peer(some_id(1), 4);
  Vector<uint8_t> user;
  user.append(reinterpret_cast<const uint8_t*>("user-7"), 6);
  peer.SetAddress(addr("10.0.0.5:3000"), kTransportTcp, true, 0x02030007, user);
  peer.SetName("laptop");
  peer.last_sync_completed = 1700000000;
  peer.TouchLastSeen();
  peer.TouchDataSent();
  clock.advance_seconds(5);
  peer.TouchDataRecv();

  // The peer was built with availability index 4 and is loaded with 9, so the index comes from the
  // caller of FromSaved, not from the saved record.
  std::shared_ptr<SyncPeer> back = SyncPeer::FromSaved(saved_form(peer), 9);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->GetId(), peer.GetId());
  EXPECT_EQ(back->GetAvailabilityIndex(), 9);
  EXPECT_STREQ(back->GetName().c_str(), "laptop");
  EXPECT_EQ(back->last_sync_completed, 1700000000);
  EXPECT_EQ(back->GetLastSeen(), peer.GetLastSeen());
  EXPECT_EQ(back->GetLastDataSent(), peer.GetLastDataSent());
  EXPECT_EQ(back->GetLastDataRecv(), peer.GetLastDataSent() + 5);
  // Only the user id's length is compared: the six bytes of "user-7".
  EXPECT_EQ(back->GetUserId().size(), 6);
  EXPECT_STREQ(back->GetIdString().c_str(), peer.GetIdString().c_str());
  // A loaded device is not reachable until found again.
  EXPECT_FALSE(back->HasAddress());
  EXPECT_EQ(back->GetLastAddress(), addr("10.0.0.5:3000"));
  // The peer was set on TCP, yet the loaded peer reports kTransportZrt.
  EXPECT_EQ(back->GetTransport(), kTransportZrt);

  // Keys in the written order; optional keys left out when empty.
  EXPECT_NE(keys_in_order(peer).find("2:id20:"), std::string::npos);
  // A peer with no name, no last-seen time and no address is the case where the optional keys must
  // be absent.
  SyncPeer bare(some_id(2), 0);
  std::string text = keys_in_order(bare);
  EXPECT_EQ(text.find("name"), std::string::npos);
  EXPECT_EQ(text.find("last_seen"), std::string::npos);
  EXPECT_EQ(text.find("last_addr"), std::string::npos);
  // If a key is missing, find gives npos, and any comparison with npos on the left side fails.
  size_t id = text.find("2:id"), done = text.find("last_sync_completed"), sent = text.find("last_data_sent"),
         recv = text.find("last_data_recv"), user_key = text.find("user_id");
  EXPECT_LT(id, done);
  EXPECT_LT(done, sent);
  EXPECT_LT(sent, recv);
  EXPECT_LT(recv, user_key);
}

TEST(SyncPeer, LastAddrIsTheNewestAddressWithAPort) {
  // A record loaded with "last_addr" 10.0.0.5:8000: current port 0, last 8000.
  BencodedDict stored;
  uint8_t compact[6] = {10, 0, 0, 5, 0x1F, 0x40};
  // The id is what lets FromSaved accept this dictionary; the next test shows that records without
  // a valid id are refused.
  stored.set_string("id", some_id(4).data(), PeerID::kSize);
  stored.set_string("last_addr", compact, sizeof compact);

  // Each row builds a peer in one reachability state and gives the address expected under
  // "last_addr" after a save and reload, or null when the key must be left out.
  struct Row {
    const char* what;
    std::function<std::shared_ptr<SyncPeer>()> make;
    const char* saved;  // null: no "last_addr"
  } rows[] = {
      {"reachable now",
       [] {
         auto p = std::make_shared<SyncPeer>(some_id(3), 0);
         p->SetAddress(addr("10.0.0.5:3000"), kTransportTcp, true, 0, {});
         return p;
       },
       "10.0.0.5:3000"},
      {"found, then lost",
       [] {
         auto p = std::make_shared<SyncPeer>(some_id(3), 0);
         p->SetAddress(addr("192.168.1.9:8000"), kTransportTcp, true, 0, {});
         // ClearAddress drops the current address, but the address it had is still saved as
         // last_addr.
         p->ClearAddress();
         return p;
       },
       "192.168.1.9:8000"},
      {"loaded, not found yet", [&stored] { return SyncPeer::FromSaved(stored, 0); }, "10.0.0.5:8000"},
      {"IPv6",
       [] {
         auto p = std::make_shared<SyncPeer>(some_id(3), 0);
         p->SetAddress(addr("[2001:db8::7]:4000"), kTransportTunnel, false, 0, {});
         return p;
       },
       "[2001:db8::7]:4000"},
      {"reached only at a portless address",
       [] {
         auto p = std::make_shared<SyncPeer>(some_id(3), 0);
         // An address with no port is never written as last_addr, so this peer saves no such key.
         p->SetAddress(addr("10.0.0.6"), kTransportTcp, true, 0, {});
         return p;
       },
       nullptr},
      {"never reached", [] { return std::make_shared<SyncPeer>(some_id(3), 0); }, nullptr},
  };
  for (const Row& r : rows) {
    std::shared_ptr<SyncPeer> peer = r.make();
    ASSERT_TRUE(peer) << r.what;
    BencEntity d = saved_form(*peer);
    // find gives null when the saved dictionary has no such key.
    const BencEntity* saved = d.find("last_addr");
    if (!r.saved) {
      EXPECT_EQ(saved, nullptr) << r.what;
      continue;
    }
    ASSERT_NE(saved, nullptr) << r.what;
    // Round trip: reloading the saved form must restore GetLastAddress to the row's address, IPv6
    // included.
    std::shared_ptr<SyncPeer> back = SyncPeer::FromSaved(d, 0);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->GetLastAddress(), addr(r.saved)) << r.what;
  }
}

TEST(SyncPeer, LoadRefusesElementsWithoutAnId) {
  // Four inputs FromSaved must refuse: a list instead of a dictionary, a dictionary without "id",
  // an id one byte short (19 bytes), and an id stored as an integer.
  BencEntity list;
  list.init_list();
  BencodedDict no_id;
  no_id.set_string("name", "x");
  BencodedDict short_id;
  short_id.set_string("id", "0123456789012345678", 19);
  BencodedDict int_id;
  int_id.set_int("id", 5);
  for (const BencEntity* e : {static_cast<const BencEntity*>(&list), static_cast<const BencEntity*>(&no_id),
                              static_cast<const BencEntity*>(&short_id), static_cast<const BencEntity*>(&int_id)})
    EXPECT_FALSE(SyncPeer::FromSaved(*e, 0));

  // Older versions' "files" list is accepted and ignored; a "last_addr"
  // that is no compact address is reported and leaves no address.
  BencodedDict old;
  old.set_string("id", some_id(5).data(), PeerID::kSize);
  old.set_list("files")->list_append_dict()->set_string("infohash", "abc");
  old.set_string("last_addr", "12345", 5);
  // The assertion counter is read before the load so the test can check that exactly one assertion
  // failure, for the bad last_addr, was raised.
  uint64_t asserts = assert_failed_count();
  std::shared_ptr<SyncPeer> peer = SyncPeer::FromSaved(old, 2);
  ASSERT_TRUE(peer);
  EXPECT_EQ(assert_failed_count(), asserts + 1);
  // A last_addr that is not a compact address leaves port 0, and the next save writes no
  // "last_addr" key.
  EXPECT_EQ(peer->GetLastAddress().port, 0);
  EXPECT_EQ(saved_form(*peer).find("last_addr"), nullptr);
}

TEST(SyncPeer, TransferLimitFollowsTheBytesInFlight) {
  // The rows sit on both sides of each threshold: up to 1000 KiB gives 15, 1001 KiB gives 5, up to
  // 5000 KiB stays 5, 5001 KiB gives 3, up to 10000 KiB stays 3, and above that gives 1.
  // 1000*1024+1023 still gives 15, so the bands act as if bytes were compared in whole KiB;
  // 1048576 is 1024 KiB and falls in the band of 5.
  struct Row {
    int64_t bytes;
    int32_t limit;
  } rows[] = {
      {1, 15},          {1000 * 1024, 15}, {1000 * 1024 + 1023, 15}, {1001 * 1024, 5},  {1048576, 5},
      {5000 * 1024, 5}, {5001 * 1024, 3},  {10000 * 1024, 3},        {10001 * 1024, 1}, {int64_t{1} << 40, 1},
  };
  for (const Row& r : rows) {
    // Each row gets a fresh peer, so no limit from an earlier row carries over.
    SyncPeer peer(some_id(6), 0);
    peer.bytes_in_transfer = r.bytes;
    peer.UpdateTransferLimit();
    EXPECT_EQ(peer.GetTransferLimit(), r.limit) << r.bytes;
  }
  // No bytes in flight keep whatever limit there was.
  SyncPeer peer(some_id(6), 0);
  // A new peer starts at limit 3; with zero bytes in flight, UpdateTransferLimit leaves it there.
  EXPECT_EQ(peer.GetTransferLimit(), 3);
  peer.UpdateTransferLimit();
  EXPECT_EQ(peer.GetTransferLimit(), 3);

  // The limit admits files; the same file twice counts once.
  CoreLock lock;
  // Ids 7, 8, 8 give a count of two, because a repeated id is not added again.
  for (uint32_t id : {7u, 8u, 8u}) peer.AddTransfer(id);
  EXPECT_EQ(peer.TransferCount(), 2);
  EXPECT_TRUE(peer.CanAddTransfer());
  // With limit 3, the third distinct file fills the limit and CanAddTransfer turns false.
  peer.AddTransfer(9);
  EXPECT_FALSE(peer.CanAddTransfer());
  EXPECT_TRUE(peer.HasTransfer(9));
  peer.RemoveTransfer(9);
  EXPECT_FALSE(peer.HasTransfer(9));
  // ClearAddress also empties the set of transfers.
  peer.ClearAddress();
  EXPECT_EQ(peer.TransferCount(), 0);
}

TEST(SyncPeer, SmallFilesKeepMoreInTransferTheLongerAFileHoldsItsSlot) {
  FakeClock clock;
  CoreLock lock;
  // Each row passes files through AddTransfer and RemoveTransfer with the clock advanced in
  // between, then sets the bytes in flight and checks the smoothed slot time and the limit it
  // gives. For 4096 bytes, a 5 ms slot keeps the table's 15, a 40 ms slot raises the limit to 40,
  // and 500 ms is capped at 64. For 40, 40, 360 ms a plain mean would be about 147 ms, but the
  // expected value is 80 ms, so the newest file weighs far less.
  struct Row {
    const char* what;
    int64_t bytes;
    std::vector<int64_t> slots;  // milliseconds of each file, in order
    int64_t slot_ms;
    int32_t limit;
  } rows[] = {
      {"no file ended yet", 4096, {}, 0, 15},
      {"a 5 ms slot", 4096, {5}, 5, 15},
      {"a 40 ms slot", 4096, {40}, 40, 40},
      {"a 500 ms slot, held to the most", 4096, {500}, 500, 64},
      {"smoothed: one slow file among quick ones", 4096, {40, 40, 360}, 80, 64},
      {"large files keep their table", 2000 * 1024, {500}, 500, 5},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    SyncPeer peer(some_id(6), 0);
    uint32_t id = 1;
    for (int64_t ms : r.slots) {
      peer.AddTransfer(id);
      clock.advance_ms(ms);
      // The id is incremented so each file is a distinct transfer.
      peer.RemoveTransfer(id++);
    }
    // A file given up before it started counts nothing.
    peer.RemoveTransfer(999);
    // The slot time is 0 while no file has ended.
    EXPECT_EQ(peer.GetSlotMs(), r.slot_ms);
    peer.bytes_in_transfer = r.bytes;
    peer.UpdateTransferLimit();
    EXPECT_EQ(peer.GetTransferLimit(), r.limit);
  }
}

TEST(SyncPeer, ThirdFailureBlocksTheFileUntilTheRecordExpires) {
  FakeClock clock;
  new_main_log_lines();
  SyncPeer peer(some_id(7), 0);
  std::shared_ptr<FolderKey> key = entry_test::v2_key();
  SyncFileEntry a(*key, entry_test::path_of({"docs", "a.txt"}), entry_test::kRoot, SyncFileEntry::kFile);
  SyncFileEntry b(*key, entry_test::path_of({"docs", "b.txt"}), entry_test::kRoot, SyncFileEntry::kFile);
  const SyncFileEntry* entry = &a;
  const SyncFileEntry* other = &b;
  // Failures count per file: two for a and one for b leave both unblocked, and no "Blocked" line
  // is logged.
  peer.RecordDownloadFailure(entry, "hash mismatch");
  peer.RecordDownloadFailure(entry, "hash mismatch");
  peer.RecordDownloadFailure(other, "disk full");
  EXPECT_FALSE(peer.IsDownloadBlocked(entry));
  EXPECT_EQ(count_of(new_main_log_lines(), "Blocked downloading file"), 0);
  clock.advance_seconds(30);
  // The third failure of a blocks a, 30 s after the first two; b, with one failure, stays
  // unblocked.
  peer.RecordDownloadFailure(entry, "hash mismatch");
  EXPECT_TRUE(peer.IsDownloadBlocked(entry));
  EXPECT_FALSE(peer.IsDownloadBlocked(other));
  // A further failure on a file that is already blocked logs another "Blocked" line with the new
  // reason, so each reason shows once.
  peer.RecordDownloadFailure(entry, "short read");
  std::string lines = new_main_log_lines();
  EXPECT_EQ(count_of(lines, "Blocked downloading file /data/f/docs/a.txt due hash mismatch"), 1);
  EXPECT_EQ(count_of(lines, "Blocked downloading file /data/f/docs/a.txt due short read"), 1);
  EXPECT_EQ(count_of(lines, "b.txt"), 0);

  // Records expire by their last failure: the other one first.
  clock.advance_seconds(29);
  // Expiry goes by each record's last failure: b failed at t=0 and expires at 60 s, a last failed
  // at 30 s and expires at 90 s. At 59 s nothing is old enough, and the call returns false.
  EXPECT_FALSE(peer.ExpireDownloadFailures(60));
  clock.advance_seconds(1);
  EXPECT_TRUE(peer.ExpireDownloadFailures(60));  // "other", 60 s old
  EXPECT_TRUE(peer.IsDownloadBlocked(entry));
  clock.advance_seconds(30);
  EXPECT_TRUE(peer.ExpireDownloadFailures(60));
  EXPECT_FALSE(peer.IsDownloadBlocked(entry));
  EXPECT_FALSE(peer.HasDownloadFailures());
}

TEST(SyncPeer, ADeviceReachedAnewIsAskedAgainAtOnce) {
  SyncPeer peer(some_id(9), 0);
  std::shared_ptr<FolderKey> key = entry_test::v2_key();
  SyncFileEntry a(*key, entry_test::path_of({"a.bin"}), entry_test::kRoot, SyncFileEntry::kFile);
  SockAddr tunnel = addr("10.0.0.2:3000");
  // The scope tells tunnels apart; the same address with another scope counts as a new reach in
  // the cases below.
  tunnel.scope = 7;
  auto block = [&] {
    // Three failures block a file, as the previous test shows.
    for (int i = 0; i < 3; i++) peer.RecordDownloadFailure(&a, "got eof from remote");
    ASSERT_TRUE(peer.IsDownloadBlocked(&a));
  };
  peer.SetAddress(tunnel, kTransportTunnel, true, 0, {});
  block();
  // Reported again over the same connection: the failures stand.
  peer.SetAddress(tunnel, kTransportTunnel, true, 0, {});
  EXPECT_TRUE(peer.IsDownloadBlocked(&a));
  const struct {
    const char* how;
    std::function<void()> reach;
  } anew[] = {
      {"another tunnel to the same address",
       [&] {
         SockAddr next = tunnel;
         next.scope = 8;
         peer.SetAddress(next, kTransportTunnel, true, 0, {});
       }},
      {"another address", [&] { peer.SetAddress(addr("10.0.0.3:3000"), kTransportTunnel, true, 0, {}); }},
      {"another transport", [&] { peer.SetAddress(addr("10.0.0.3:3000"), kTransportTcp, true, 0, {}); }},
      {"back after it went away (failing meanwhile)",
       [&] {
         // The current address is kept before ClearAddress so the peer can be set back to the very
         // same address and transport; the loss of the address is then the only change.
         const SockAddr at = peer.GetAddress();
         peer.ClearAddress();
         // This failure, recorded while the peer has no address, must be gone after the next
         // SetAddress as well.
         peer.RecordDownloadFailure(&a, "Peer error: Connection refused");
         peer.SetAddress(at, kTransportTcp, true, 0, {});
       }},
  };
  // Each case blocks the file first and then reaches the peer anew; every way must clear all
  // failures, not only unblock the file.
  for (const auto& r : anew) {
    SCOPED_TRACE(r.how);
    block();
    r.reach();
    EXPECT_FALSE(peer.IsDownloadBlocked(&a));
    EXPECT_FALSE(peer.HasDownloadFailures());
  }
}

TEST(SyncPeer, AddressPriorityAndDisplayName) {
  SyncPeer peer(some_id(8), 0);
  peer.SetAddress(addr("8.8.8.8:3000"), kTransportTcp, true, 0, {});
  // The public address gets priority 0; the 192.168 address gets kLanPriority.
  EXPECT_EQ(peer.GetPriority(), 0);
  // With no name set, the display name is the address text; once a name is set, the name is shown.
  EXPECT_STREQ(peer.GetDisplayName().c_str(), "8.8.8.8:3000");
  peer.SetAddress(addr("192.168.0.4:3000"), kTransportTcp, true, 0, {});
  EXPECT_EQ(peer.GetPriority(), SyncPeer::kLanPriority);
  peer.SetName("desk");
  EXPECT_STREQ(peer.GetDisplayName().c_str(), "desk");
  // ClearAddress also zeroes have_hash, leaves IsDirect false, and keeps the address as the last
  // address.
  peer.have_hash[0] = 1;
  peer.ClearAddress();
  EXPECT_FALSE(peer.HasAddress());
  EXPECT_FALSE(peer.IsDirect());
  EXPECT_EQ(peer.have_hash[0], 0);
  EXPECT_EQ(peer.GetLastAddress(), addr("192.168.0.4:3000"));
}

TEST(PeerRate, SamplesAverageOverFiveIntervals) {
  FakeClock clock;
  PeerRate rate;
  rate.Tick();  // idle: nothing
  rate.Add(0, 0);
  clock.advance_seconds(3);
  rate.Tick();
  EXPECT_EQ(rate.GetDownloadRate(), 0);

  // The first sample: 10000 bytes over 2 seconds is 5000/s, a fifth of it
  // while the other four samples are missing.
  rate.Add(10000, 500);
  // After 999 ms no sample is taken; the bytes stay pending until the Tick 2000 ms in, which gives
  // 10000/2 = 5000/s, shown as 1000 over five slots, and 500/2 = 250/s up, shown as 50.
  clock.advance_ms(999);
  rate.Tick();  // under a second: no sample yet
  EXPECT_EQ(rate.GetDownloadRate(), 0);
  clock.advance_ms(1001);
  rate.Tick();
  EXPECT_EQ(rate.GetDownloadRate(), 1000);
  EXPECT_EQ(rate.GetUploadRate(), 50);

  // Four more seconds of 5000/s fill the window; a sixth pushes the first out.
  for (int i = 0; i < 4; i++) {
    rate.Add(5000, 0);
    clock.advance_seconds(1);
    rate.Tick();
  }
  EXPECT_EQ(rate.GetDownloadRate(), 5000);
  EXPECT_EQ(rate.GetUploadRate(), 50);
  rate.Add(0, 1);
  clock.advance_seconds(1);
  rate.Tick();
  // The window now holds four samples of 5000/s and one of 0, a mean of 4000. One byte a second
  // up, over five slots, is 0.2, reported as 0.
  EXPECT_EQ(rate.GetDownloadRate(), 4000);
  EXPECT_EQ(rate.GetUploadRate(), 0);
  // Every byte counts in the totals, whatever the window holds.
  EXPECT_EQ(rate.GetTotalReceived(), 30000);
  EXPECT_EQ(rate.GetTotalSent(), 501);
}
