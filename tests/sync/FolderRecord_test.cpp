// The folder dictionary of the core state file: a dictionary in the current
// layout comes back byte for byte, older and odd forms read as they should,
// what this build cannot use survives unchanged, the raw folder entries of a
// state file are found, and a save that fails half-way writes the last
// complete dictionary again.
#include "sync/FolderRecord.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "foundation/SyncSerializer.h"
#include "foundation/bencoding.h"
#include "sync/SyncPeer.h"

namespace {

std::string S(const std::string& s) { return std::to_string(s.size()) + ":" + s; }

// "d" + key/value pairs in the given order + "e" (values already encoded).
std::string Dict(const std::vector<std::pair<std::string, std::string>>& items) {
  std::string out = "d";
  for (const auto& [k, v] : items) out += S(k) + v;
  return out + "e";
}

std::string PeerDict(char id_byte, int64_t last_seen) {
  std::string id(20, id_byte);
  std::string addr("\x7f\x00\x00\x01\x0b\xb8", 6);  // 127.0.0.1:3000
  return Dict({{"id", S(id)},
               {"last_sync_completed", "i5e"},
               {"last_addr", S(addr)},
               {"name", S("pc")},
               {"last_seen", "i" + std::to_string(last_seen) + "e"},
               {"last_data_sent", "i1e"},
               {"last_data_recv", "i2e"},
               {"user_id", "0:"}});
}

// A folder dictionary as this version writes it; `extra` goes where the
// writer puts the keys it does not know.
std::string CurrentLayout(const std::vector<std::pair<std::string, std::string>>& kept = {},
                          const std::vector<std::pair<std::string, std::string>>& extra = {}) {
  std::vector<std::pair<std::string, std::string>> items = {
      {"folder_id", "i1234567890123e"},
      {"folder_type", "i0e"},
      {"path", S("/srv/photos")},
      {"key", Dict({{"secret", S("AB3DEFGHIJKLMNOPQRSTUVWXYZ234567")}})}};
  for (const auto& k : kept)
    if (k.first == "acl") items.push_back(k);
  std::vector<std::pair<std::string, std::string>> rest = {
      {"paused", "i1e"},
      {"date_added", "i1700000000e"},
      {"last_modified", "i1700000100e"},
      {"selective_sync", "i0e"},
      {"use_lan_broadcast", "i1e"},
      {"use_relay", "i0e"},
      {"use_tracker", "i1e"},
      {"labels", "l" + S("home") + S("work") + "e"},
      {"use_known_hosts", "i1e"},
      {"known_hosts", "l" + Dict({{"host", S("::1")}, {"port", "i3000e"}}) + "e"},
      {"peers", "l" + PeerDict('\x11', 1700000050) + PeerDict('\x22', 1700000060) + "e"},
      {"invites", "l" + Dict({{"k", "i1e"}}) + "e"}};
  items.insert(items.end(), rest.begin(), rest.end());
  for (const auto& k : kept)
    if (k.first == "invite") items.push_back(k);
  std::vector<std::pair<std::string, std::string>> controller = {
      {"fc_type", "i0e"},      {"delete_to_trash", "i1e"},       {"overwrite", "i0e"},
      {"db_name", S("ab.db")}, {"streams_supported", "i0e"},     {"id_high", "i5e"},
      {"id_low", "i6e"},       {"mutex_file_initialized", "i1e"}};
  items.insert(items.end(), controller.begin(), controller.end());
  for (const auto& k : kept)
    if (k.first == "folderExData") items.push_back(k);
  items.insert(items.end(), extra.begin(), extra.end());
  items.push_back({"service_folder", "i0e"});
  return Dict(items);
}

bool ReadText(const std::string& text, FolderRecord* record) {
  BencEntity dict;
  if (!dict.parse(text.data(), text.data() + text.size())) return false;
  return record->Read(dict);
}

std::string Written(const FolderRecord& record) {
  SyncSerializer out(256);
  record.Write(out);
  return std::string(out.data(), static_cast<size_t>(out.length()));
}

}  // namespace

TEST(FolderRecord, RoundTripsAsWrittenAndKeepsWhatItCannotUse) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"current layout", CurrentLayout()},
      {"an invitation and an access list kept",
       CurrentLayout({{"acl", Dict({{"entries", "le"}, {"hash", S("h")}})},
                      {"invite", Dict({{"c", S("C123")}, {"expire", "i99e"}})},
                      {"folderExData", Dict({{"wasRoChangesNotifShown", "i1e"}})}})},
      {"keys of a later version", CurrentLayout({}, {{"future_a", "i7e"}, {"future_b", Dict({{"x", "i1e"}})}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FolderRecord record;
    ASSERT_TRUE(ReadText(c.text, &record));
    EXPECT_EQ(Written(record), c.text);
  }

  FolderRecord record;
  ASSERT_TRUE(ReadText(CurrentLayout(), &record));
  EXPECT_EQ(record.folder_id, 1234567890123u);
  EXPECT_EQ(record.path, "/srv/photos");
  EXPECT_TRUE(record.paused);
  EXPECT_EQ(record.date_added, 1700000000);
  EXPECT_FALSE(record.discovery.use_relay);
  EXPECT_EQ(record.discovery.labels, (std::vector<qstring>{"home", "work"}));
  ASSERT_EQ(record.known_hosts.hosts.size(), 1u);
  EXPECT_EQ(record.known_hosts.hosts[0].first, "::1");
  ASSERT_EQ(record.peers.size(), 2u);
  EXPECT_EQ(record.peers[1]->GetAvailabilityIndex(), 1);
  EXPECT_EQ(record.controller_keys.size(), 8u);
}

TEST(FolderRecord, OlderAndOddFormsRead) {
  // The older layout kept the key's text beside the folder's keys.
  FolderRecord record;
  ASSERT_TRUE(ReadText(Dict({{"path", S("/a")}, {"pub_key", S("PUB")}, {"secret", S("SECRET")}}), &record));
  ASSERT_TRUE(record.key.is_dict());
  EXPECT_EQ(record.key.get_string("secret"), "SECRET");
  EXPECT_EQ(record.key.get_string("pub_key"), "PUB");
  // Written back only inside "key".
  std::string written = Written(record);
  EXPECT_NE(written.find("3:keyd7:pub_key3:PUB6:secret6:SECRETe"), std::string::npos) << written;
  EXPECT_EQ(written.find("6:secret"), written.rfind("6:secret"));

  struct PauseCase {
    std::string text;
    bool paused;
  };
  const PauseCase pauses[] = {
      {Dict({{"paused", "i0e"}, {"stopped_by_user", "i1e"}}), true},
      {Dict({{"paused", "i1e"}, {"stopped_by_user", "i0e"}}), false},
      {Dict({{"paused", "i1e"}}), true},
      {Dict({}), false},
  };
  for (const PauseCase& c : pauses) {
    ASSERT_TRUE(ReadText(c.text, &record));
    EXPECT_EQ(record.paused, c.paused) << c.text;
    // Only "paused" is written.
    EXPECT_EQ(Written(record).find("stopped_by_user"), std::string::npos);
  }

  // Values of the wrong type count as absent; unreadable peers are dropped
  // but keep their place for the availability index.
  ASSERT_TRUE(ReadText(Dict({{"folder_id", S("7")},
                             {"key", "le"},
                             {"path", "i5e"},
                             {"peers", "l" + S("junk") + Dict({{"id", S("short")}}) + PeerDict('\x33', 9) + "e"},
                             {"use_relay", S("0")}}),
                       &record));
  EXPECT_EQ(record.folder_id, 0u);
  EXPECT_FALSE(record.key.is_dict());
  EXPECT_TRUE(record.path.empty());
  EXPECT_TRUE(record.discovery.use_relay);
  ASSERT_EQ(record.peers.size(), 1u);
  EXPECT_EQ(record.peers[0]->GetAvailabilityIndex(), 2);

  BencEntity list;
  list.init_list();
  EXPECT_FALSE(record.Read(list));
}

TEST(FolderRecord, StoredFolderEntriesAreFoundAsRawBytes) {
  std::string a = Dict({{"path", S("/a")}, {"folder_type", "i2e"}});  // keys not sorted
  std::string b = CurrentLayout();
  std::string file = Dict({{".fileguard", S(std::string(20, 'g'))},
                           {"device", S("box")},
                           {"folders", "l" + a + b + "e"},
                           {"stat", Dict({{"n", "i1e"}})}});
  std::vector<std::string_view> spans = StoredFolderDictionaries(file.data(), file.size());
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0], a);
  EXPECT_EQ(spans[1], b);

  // Damaged or foreign bytes give nothing rather than a wrong span.
  for (std::string bad : {file.substr(0, file.size() / 2), std::string("le"), std::string("d7:folders"),
                          std::string("d7:foldersl999999:e"), std::string()})
    EXPECT_TRUE(StoredFolderDictionaries(bad.data(), bad.size()).empty()) << bad;
}

TEST(FolderRecord, AFailedSaveWritesTheLastCompleteDictionaryAgain) {
  LastGoodFolderDictionary last;
  SyncSerializer out(64);
  auto failing = [](SyncSerializer& s) {
    s.WriteString("folder_id");
    s.WriteInt(1);
    return false;
  };
  // Nothing complete yet: the caller's save fails as a whole.
  EXPECT_FALSE(last.Write(out, failing));
  EXPECT_EQ(out.length(), 0);

  auto good = [](SyncSerializer& s) {
    s.WriteString("path");
    s.WriteString("/a");
    return true;
  };
  ASSERT_TRUE(last.Write(out, good));
  ASSERT_TRUE(last.Write(out, failing));
  EXPECT_EQ(std::string(out.data(), static_cast<size_t>(out.length())), "d4:path2:/aed4:path2:/ae");

  // A folder loaded from the file starts with its stored bytes.
  LastGoodFolderDictionary loaded;
  loaded.Set("d1:xi1ee");
  SyncSerializer again(64);
  ASSERT_TRUE(loaded.Write(again, failing));
  EXPECT_EQ(std::string(again.data(), static_cast<size_t>(again.length())), "d1:xi1ee");
}
