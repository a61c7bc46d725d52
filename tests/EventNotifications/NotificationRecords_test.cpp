// The notification kinds: their master-folder record (written, read back by
// the factory), their answer form, when each is new and must be deleted
// against the notifications clock, and when two are the same. Records from
// other devices that are not ours are skipped.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>

#include "EventNotifications/ACLEventNotification.h"
#include "EventNotifications/FolderErrorNotification.h"
#include "EventNotifications/MarketingEventNotification.h"
#include "EventNotifications/NotificationFactory.h"
#include "EventNotifications/TriggerEventNotification.h"
#include "crypto/SyncSecret.h"
#include "foundation/BencJson.h"
#include "foundation/Clock.h"
#include "foundation/codecs.h"
#include "identity/IdentityDB.h"
#include "tests/EventNotifications/notifications_support.h"
#include "tests/identity/acl_fixture.h"

namespace {

// Taken from MdEventNotification, so the expected expiries and the clock rows follow the class's
// own lifetime instead of a copied number.
constexpr int64_t kLifetime = MdEventNotification::kLifetime;

// Serializes the entity into a std::string so that two records can be compared byte for byte and
// printed in failure messages; the buffer from serialize is freed after the copy, so the caller
// owns nothing.
std::string Encoded(const BencEntity& e) {
  size_t n = 0;
  char* bytes = e.serialize(&n);
  std::string s(bytes, n);
  free(bytes);
  return s;
}

// Writes the record, reads it back through the factory and writes that
// again: both writes are the same bytes.
std::shared_ptr<MdEventNotification> RoundTrip(const MdEventNotification& n) {
  BencEntity rec;
  rec.init_dict();
  // This key stands for fields that other code keeps in the same record: Save must add its own
  // keys and leave this one as it was.
  rec.set_string("kept", "by others");
  EXPECT_EQ(n.Save(rec), 0);
  EXPECT_EQ(rec.get_string("kept"), "by others");
  EXPECT_EQ(rec.get_string("md_type"), n.GetKind());
  // The factory chooses the class from md_type, so a wrong kind string gives nullptr or a
  // notification of another class here.
  std::shared_ptr<MdEventNotification> back = CreateEventNotificationFromRecord(rec);
  // The helper returns null after recording a failure, so callers must assert on the result before
  // they use it.
  if (!back) {
    ADD_FAILURE() << "not read back: " << Encoded(rec);
    return nullptr;
  }
  // A notification that was just read from its record has nothing left unsaved.
  EXPECT_FALSE(back->IsDirty());
  BencEntity again;
  again.init_dict();
  again.set_string("kept", "by others");
  EXPECT_EQ(back->Save(again), 0);
  // Equal bytes show that every field Save writes is read back by the factory; a field lost on
  // load would change the second write.
  EXPECT_EQ(Encoded(again), Encoded(rec));
  EXPECT_EQ(back->GetId(), n.GetId());
  EXPECT_EQ(back->IsUsed(), n.IsUsed());
  EXPECT_EQ(back->GetDate(), n.GetDate());
  EXPECT_EQ(back->GetExpiry(), n.GetExpiry());
  return back;
}

// The answer form's common keys, and "data" with the named keys of the
// given bencode types (sorted by key, as dictionaries are).
void ExpectAnswer(const EventNotification& n, int answer, const std::vector<std::pair<std::string, BencType>>& data) {
  BencEntity out;
  // Serialize returns the answer code (0 or kNothingToShow in these tests) and fills the common
  // keys either way.
  EXPECT_EQ(n.Serialize(out), answer);
  EXPECT_EQ(out.get_string("id"), n.GetId());
  EXPECT_EQ(out.get_string("type"), n.GetKind());
  ASSERT_TRUE(out.find("date") && out.find("date")->is_int());
  EXPECT_EQ(out.get_int64("date"), n.GetDate());
  const BencEntity* d = out.find("data");
  // An empty expectation means the answer has no data dictionary at all, not an empty one.
  if (data.empty()) {
    EXPECT_TRUE(!d) << Encoded(out);
    return;
  }
  ASSERT_TRUE(d && d->is_dict()) << Encoded(out);
  std::vector<std::pair<std::string, BencType>> seen;
  for (const auto& item : *d->dict_items()) {
    // Integers may come out as BENC_INT64; both count as BENC_INT, so the expected lists need not
    // know the width.
    BencType t = item.second.type() == BENC_INT64 ? BENC_INT : item.second.type();
    seen.emplace_back(std::string(item.first.bytes(), item.first.length()), t);
  }
  // Comparing whole lists checks the names, their types and that no extra key is present.
  EXPECT_EQ(seen, data) << Encoded(out);
}

// One moment of a clock walk, with the expected state of a fresh and of a used notification; both
// are expected to agree on deletion.
struct ClockRow {
  int64_t at;  // seconds after the start of the test
  bool is_new, used_is_new, must_be_deleted;
};

// Moves the clock through the rows: `fresh` as made, `used` marked used.
void WalkClock(FakeClock& clock, int64_t t0, const NotificationBase& fresh, const NotificationBase& used,
               const std::vector<ClockRow>& rows) {
  for (const ClockRow& r : rows) {
    SCOPED_TRACE(r.at);
    // Moves the clock by the distance from its current time to t0 + at, so rows in rising order
    // step forward; for example, going from at 100 to at 1000 advances 900 seconds.
    clock.advance_seconds(t0 + r.at - NotificationsNow());
    EXPECT_EQ(fresh.IsNew(), r.is_new);
    EXPECT_EQ(used.IsNew(), r.used_is_new);
    EXPECT_EQ(fresh.MustBeDeleted(), r.must_be_deleted);
    EXPECT_EQ(used.MustBeDeleted(), r.must_be_deleted);
  }
}

// A tip keeps its trigger id, start and expiry. It is new from its start to its expiry while
// unused, and the clock never deletes it.
TEST(NotificationRecords, Tip) {
  FakeClock clock;
  const int64_t t0 = NotificationsNow();
  // Two tips with the same trigger, one of them marked used, get different ids but still count as
  // the same notification below.
  TriggerEventNotification tip, used;
  tip.SetTrigger(3, t0 + 100, t0 + 1000);
  used.SetTrigger(3, t0 + 100, t0 + 1000);
  used.MarkUsed();
  EXPECT_NE(tip.GetId(), used.GetId());
  // The record's own expiry is the creation time plus kLifetime, separate from the trigger's exp.
  EXPECT_EQ(tip.GetExpiry(), t0 + kLifetime);

  // The static cast relies on RoundTrip having checked that md_type equals the tip's kind.
  auto back = std::static_pointer_cast<TriggerEventNotification>(RoundTrip(tip));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->GetTriggerId(), 3u);
  EXPECT_EQ(back->GetStart(), t0 + 100);
  EXPECT_EQ(back->GetExp(), t0 + 1000);
  ASSERT_TRUE(RoundTrip(used));
  ExpectAnswer(tip, 0, {{"exp", BENC_INT}, {"id", BENC_INT}, {"start", BENC_INT}, {"text", BENC_STRING}});
  BencEntity out;
  tip.Serialize(out);
  // The data's id is the trigger id 3, not the notification's own id.
  EXPECT_EQ(out.get_dict("data")->get_int64("id"), 3);
  // The text is picked by trigger id, so only a part of it is matched.
  EXPECT_NE(out.get_dict("data")->get_string("text").find("Select which files"), qstring::npos);

  // Shown from its start to its expiry while not used; never deleted.
  WalkClock(clock, t0, tip, used,
            {{0, false, false, false},
             {100, true, false, false},
             {1000, true, false, false},
             {1001, false, false, false},
             {kLifetime + 1, false, false, false}});

  TriggerEventNotification other_tip;
  // A different trigger id makes a different tip, even with both times zero.
  other_tip.SetTrigger(1, 0, 0);
  MarketingEventNotification message_3;
  EXPECT_TRUE(tip.IsSameAs(used));
  EXPECT_TRUE(tip.IsSameAs(*back));
  EXPECT_FALSE(tip.IsSameAs(other_tip));
  // A server message is of another kind, so it is never the same as a tip; the cast reaches the
  // overload that takes MdNotification.
  EXPECT_FALSE(tip.IsSameAs(static_cast<const MdNotification&>(message_3)));
}

// An access change is read from another device's record, is not saved until its author's name is
// known, and is matched by folder, access and acl time.
TEST(NotificationRecords, AccessChange) {
  FakeClock clock;
  md_test::Device device(1, SyncSecret::GenerateMaster());
  device.Start();
  auto host = std::make_unique<notif_test::DeviceHost>(device);
  EventNotificationsController keeper(std::move(host));
  // The controller owns the host, which refers to the device, so the device must outlive the
  // controller; its services become the ones notifications use.
  SetNotificationServices(keeper.Services());
  CoreLock lock;
  const int64_t t0 = NotificationsNow();
  const std::shared_ptr<UserIdentity> author = ident_test::user(1);

  // A record as another device wrote it, its author's name not known yet.
  BencEntity rec;
  rec.init_dict();
  rec.set_string("md_id", "77");
  rec.set_string("md_type", "acl");
  rec.set_int64("md_date", t0);
  rec.set_int64("md_ttl", t0 + kLifetime);
  rec.set_int64("acltime", 500);
  // A folder id above 32 bits: (1 << 40) + 5 = 1099511627781, which is checked later as decimal
  // text.
  rec.set_int64("folderid", (int64_t{1} << 40) + 5);
  rec.set_int("access", 3);
  rec.set_string("foldername", "Photos");
  // The author is known only by its id bytes, and its identity is not yet in the device's
  // database.
  rec.set_bytes("authorid", author->GetIdBytes());
  auto change = std::dynamic_pointer_cast<ACLEventNotification>(CreateEventNotificationFromRecord(rec));
  ASSERT_TRUE(change);
  BencEntity out;
  out.init_dict();
  // Save answers kNotReady while the author's name is unknown, so nothing is written yet.
  EXPECT_EQ(change->Save(out), MdNotification::kNotReady);
  // The answer still carries authorname, and folderid is given as a string rather than an integer.
  ExpectAnswer(*change, 0,
               {{"authorid", BENC_STRING},
                {"authorname", BENC_STRING},
                {"folderid", BENC_STRING},
                {"foldername", BENC_STRING},
                {"newaccess", BENC_INT}});
  // Once the author's identity arrived, the name is taken from it.
  device.master->GetIdentityDB()->AddIdentity(acl_test::public_of(*author), true);
  // Now that the identity is known, Save succeeds inside RoundTrip where it failed before.
  auto back = std::static_pointer_cast<ACLEventNotification>(RoundTrip(*change));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->GetAuthorName(), "invitee");
  EXPECT_EQ(back->GetAclTime(), 500);
  EXPECT_EQ(back->GetFolderId(), (uint64_t{1} << 40) + 5);
  BencEntity answer;
  back->Serialize(answer);
  BencEntity* data = answer.get_dict("data");
  // 1099511627781 is (1 << 40) + 5 written in decimal.
  EXPECT_EQ(data->get_string("folderid"), "1099511627781");
  // The author id is shown as base32 of its raw bytes.
  EXPECT_EQ(data->get_string("authorid"), base32_encode(author->GetIdBytes()));
  EXPECT_EQ(data->get_string("authorname"), "invitee");
  EXPECT_EQ(data->get_int("newaccess"), 3);

  // Access none needs no author and is written at once.
  SyncFolder* folder = device.AddFolder("shared", 9);
  ACLEventNotification none, none_used;
  // A null author is accepted for this access value.
  ASSERT_TRUE(none.Init(folder, nullptr, 1));
  ASSERT_TRUE(none_used.Init(folder, nullptr, 1));
  none_used.MarkUsed();
  // Made locally, it carries acl time 0, which sameness treats as having no time.
  EXPECT_EQ(none.GetAclTime(), 0);
  ASSERT_TRUE(RoundTrip(none));
  // Without an author there are no authorid or authorname keys in the data.
  ExpectAnswer(none, 0, {{"folderid", BENC_STRING}, {"foldername", BENC_STRING}, {"newaccess", BENC_INT}});

  // New while not used; deleted only at its expiry, used or not.
  WalkClock(clock, t0, none, none_used,
            {{0, true, false, false}, {kLifetime, true, false, false}, {kLifetime + 1, true, false, true}});

  // The same folder and access: a stored one without a time matches any.
  ACLEventNotification other_access;
  // Same folder but access 2, so it differs from none only in access.
  other_access.Init(folder, nullptr, 2);
  // A copy of the hand-made record with id 78, folder 9 and access 1 that keeps acltime 500; each
  // key is erased before it is set again.
  BencEntity timed = rec;
  timed.erase("md_id");
  timed.set_string("md_id", "78");
  timed.erase("folderid");
  timed.set_int64("folderid", 9);
  timed.erase("access");
  timed.set_int("access", 1);
  auto with_time = CreateEventNotificationFromRecord(timed);
  ASSERT_TRUE(with_time);
  EXPECT_TRUE(with_time->IsSameAs(none));   // the stored one has no time
  EXPECT_FALSE(none.IsSameAs(*with_time));  // the stored one has another time
  // Differing access makes two changes different.
  EXPECT_FALSE(none.IsSameAs(other_access));
  // back names another folder, (1 << 40) + 5, and access 3.
  EXPECT_FALSE(none.IsSameAs(*back));
}

// A server message is built from the server's JSON. Its date is its start, it keeps one text per
// language, and it answers in the interface language or English. It is deleted once its expiry has
// passed.
TEST(NotificationRecords, ServerMessage) {
  FakeClock clock;
  md_test::Device device(1, SyncSecret::GenerateMaster());
  device.Start();
  auto host = std::make_unique<notif_test::DeviceHost>(device);
  // The reference is taken before the host is moved into the controller, so the test can still
  // change the language later.
  notif_test::DeviceHost& h = *host;
  EventNotificationsController keeper(std::move(host));
  SetNotificationServices(keeper.Services());
  const int64_t t0 = NotificationsNow();

  // What the server sends: accepted only with an id, both times and a text.
  auto message = [&](const char* json) {
    BencEntity e;
    std::string s = json;
    for (size_t at; (at = s.find("T0")) != std::string::npos;) s.replace(at, 2, std::to_string(t0));
    BencJson parser(s.c_str(), static_cast<int64_t>(s.size()));
    EXPECT_EQ(parser.last_status(), JsonParser::kOk) << s;
    e.copy_from(*parser.result().list_at(0));
    return e;
  };
  struct Row {
    const char* json;
    bool accepted;
  } rows[] = {
      {R"({"id":5,"start":T0,"exp":T0,"notification":[{"language":"de","text":"Hallo"}]})", true},
      {R"({"start":T0,"exp":T0,"notification":[{"language":"de","text":"Hallo"}]})", false},
      {R"({"id":5,"exp":T0,"notification":[{"language":"de","text":"Hallo"}]})", false},
      {R"({"id":5,"start":T0,"exp":T0,"notification":[]})", false},
      {R"({"id":5,"start":T0,"exp":T0,"notification":{"language":"de","text":"Hallo"}})", false},
      {R"({"id":5,"start":T0,"exp":T0,"notification":[{"language":"de","text":""}]})", false},
      {R"({"id":5,"start":T0,"exp":T0,"notification":[1,{"language":"de","text":"Hallo"}]})", true},
  };
  // Each refused row lacks one required piece or has it in the wrong form; the last row shows that
  // a non-dictionary entry is passed over when a usable text follows it.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.json);
    MarketingEventNotification m;
    EXPECT_EQ(m.InitFromServer(message(r.json)), r.accepted);
  }

  MarketingEventNotification m, used;
  // Three texts, two of them for de; the second de text is expected to be dropped.
  std::string server = R"({"id":5,"start":T0+100,"exp":T0+1000,"notification":[)"
                       R"({"language":"de","text":"Hallo"},{"language":"de","text":"Servus"},)"
                       R"({"language":"fr","text":"<b>Salut</b>"}]})";
  // T0+100 is also a prefix of T0+1000; start comes before exp in the text, so find hits start
  // first, and replacing exactly 6 and then 7 characters leaves the rest intact.
  server.replace(server.find("T0+100"), 6, std::to_string(t0 + 100));
  server.replace(server.find("T0+1000"), 7, std::to_string(t0 + 1000));
  ASSERT_TRUE(m.InitFromServer(message(server.c_str())));
  ASSERT_TRUE(used.InitFromServer(message(server.c_str())));
  used.MarkUsed();
  EXPECT_EQ(m.GetDate(), t0 + 100);  // not before its start
  // Of the two German texts, the first one is kept.
  EXPECT_EQ(m.Texts().at("de"), "Hallo");
  auto back = std::static_pointer_cast<MarketingEventNotification>(RoundTrip(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Texts(), m.Texts());
  EXPECT_EQ(back->GetMessageId(), 5u);

  // The interface language's text, else English; with neither only the id.
  h.language = "fr";
  // With language fr, the French text is chosen.
  ExpectAnswer(m, 0, {{"exp", BENC_INT}, {"id", BENC_INT}, {"start", BENC_INT}, {"text", BENC_STRING}});
  BencEntity out;
  m.Serialize(out);
  EXPECT_EQ(out.get_dict("data")->get_string("text"), "<b>Salut</b>");  // as text, untouched
  // There is no Italian text and no English one, so the answer is kNothingToShow with only the id
  // in its data.
  h.language = "it";
  ExpectAnswer(m, EventNotification::kNothingToShow, {{"id", BENC_INT}});

  // New from t0 + 100 to t0 + 1000 while unused; unlike a tip, it must be deleted once past its
  // expiry, at 1001, used or not.
  WalkClock(
      clock, t0, m, used,
      {{99, false, false, false}, {100, true, false, false}, {1000, true, false, false}, {1001, false, false, true}});

  // A message that was never initialized is not the same as the one with id 5.
  MarketingEventNotification six;
  // Being marked used does not change sameness.
  EXPECT_TRUE(m.IsSameAs(used));
  EXPECT_FALSE(m.IsSameAs(six));
}

// A folder error is kept locally and is valid only while its folder exists and still has that
// error.
TEST(NotificationRecords, FolderProblem) {
  FakeClock clock;
  md_test::Device device(1, SyncSecret::GenerateMaster());
  device.Start();
  EventNotificationsController keeper(std::make_unique<notif_test::DeviceHost>(device));
  SetNotificationServices(keeper.Services());
  SyncFolder* folder = device.AddFolder("photos", 4);
  SyncFolder* other = device.AddFolder("music", 5);
  // Both folders start with the disk-full error that the notifications name.
  folder->GetState().SetError(FolderErrorNotification::kDiskFull);
  other->GetState().SetError(FolderErrorNotification::kDiskFull);

  FolderErrorNotification full, used, other_full, other_error;
  ASSERT_TRUE(full.Init(folder, FolderErrorNotification::kDiskFull));
  ASSERT_TRUE(used.Init(folder, FolderErrorNotification::kDiskFull));
  ASSERT_TRUE(other_full.Init(other, FolderErrorNotification::kDiskFull));
  // Error 7 on the same folder is a different notification.
  ASSERT_TRUE(other_error.Init(folder, 7));
  // Error 0 and a null folder are both refused by Init.
  EXPECT_FALSE(FolderErrorNotification().Init(folder, 0));
  EXPECT_FALSE(FolderErrorNotification().Init(nullptr, 102));
  used.MarkUsed();
  EXPECT_EQ(full.GetStorage(), EventNotification::kLocal);
  ExpectAnswer(full, 0, {{"error", BENC_INT}, {"folder", BENC_STRING}, {"text", BENC_STRING}});
  // Error 7 gives kNothingToShow and no data key.
  ExpectAnswer(other_error, EventNotification::kNothingToShow, {});

  // Shown while the folder has the error; gone once it changed or the folder
  // went, and once used.
  struct Row {
    const char* what;
    // Each step changes the device before the checks, so the rows run in order and build on one
    // another.
    std::function<void()> step;
    bool is_new;
  } rows[] = {
      {"disk full", [] {}, true},
      {"another error", [&] { folder->GetState().SetError(7); }, false},
      {"full again", [&] { folder->GetState().SetError(FolderErrorNotification::kDiskFull); }, true},
      {"folder gone", [&] { std::erase(device.folders, folder); }, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    r.step();
    EXPECT_EQ(full.IsNew(), r.is_new);
    // While the error holds, it is new and kept; otherwise it must be deleted. The used one must
    // be deleted at every step.
    EXPECT_EQ(full.MustBeDeleted(), !r.is_new);
    EXPECT_TRUE(used.MustBeDeleted());
  }
  // Restores the folder list that the last row changed.
  device.folders.push_back(folder);

  // IsSame takes a shared pointer, so copies of the notifications are made for it; the used copy
  // matches.
  EXPECT_TRUE(full.IsSame(std::make_shared<FolderErrorNotification>(used)));
  EXPECT_FALSE(full.IsSame(std::make_shared<FolderErrorNotification>(other_full)));
  EXPECT_FALSE(full.IsSame(std::make_shared<FolderErrorNotification>(other_error)));
}

// Records of other devices are outside input: anything that is not a record
// of ours gives no notification.
TEST(NotificationRecords, FactorySkipsWhatIsNotOurs) {
  // Builds a bencoded dictionary by hand: keys are sorted through the map, and each is written as
  // length:key followed by its already bencoded value; for example, md_id with 2:11 gives
  // 5:md_id2:11.
  auto record = [](std::initializer_list<std::pair<const char*, const char*>> keys) {
    std::string text = "d";
    std::map<std::string, std::string> sorted(keys.begin(), keys.end());
    for (const auto& [k, v] : sorted) text += std::to_string(strlen(k.c_str())) + ":" + k + v;
    text += "e";
    BencEntity e;
    e.parse(text.data(), text.data() + text.size());
    return e;
  };
  struct Row {
    const char* what;
    BencEntity rec;
    bool built;
  } rows[] = {
      {"tip", record({{"md_type", "7:trigger"}, {"md_id", "2:11"}, {"triggerId", "i3e"}}), true},
      {"tip without text", record({{"md_type", "7:trigger"}, {"md_id", "2:11"}, {"triggerId", "i2e"}}), false},
      {"unknown kind", record({{"md_type", "11:foldererror"}, {"md_id", "2:11"}}), false},
      {"no kind", record({{"md_id", "2:11"}}), false},
      {"kind not text", record({{"md_type", "i1e"}, {"md_id", "2:11"}}), false},
      {"id not text", record({{"md_type", "3:acl"}, {"md_id", "i11e"}}), false},
      {"used not a number", record({{"md_type", "3:acl"}, {"md_used", "1:1"}}), false},
      {"ttl a list", record({{"md_type", "3:acl"}, {"md_ttl", "li1ee"}}), false},
      {"tip id text", record({{"md_type", "7:trigger"}, {"triggerId", "1:3"}}), false},
      {"author a number", record({{"md_type", "3:acl"}, {"authorid", "i5e"}}), false},
      {"folder name a dict", record({{"md_type", "3:acl"}, {"foldername", "de"}}), false},
      {"texts not a list", record({{"md_type", "9:marketing"}, {"notification", "d1:ai1ee"}}), false},
      {"a text not a dict", record({{"md_type", "9:marketing"}, {"notification", "li1ee"}}), false},
      {"a language a number", record({{"md_type", "9:marketing"}, {"notification", "ld8:languagei1e4:text1:xee"}}),
       false},
      {"message", record({{"md_type", "9:marketing"}, {"notification", "ld8:language2:en4:text1:xee"}}), true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // This makes sure the hand-built text parsed as a dictionary, so a missing notification comes
    // from the factory and not from the builder.
    ASSERT_TRUE(r.rec.is_dict());
    EXPECT_EQ(CreateEventNotificationFromRecord(r.rec) != nullptr, r.built);
  }
  BencEntity list;
  list.init_list();
  // A list instead of a dictionary gives no notification.
  EXPECT_FALSE(CreateEventNotificationFromRecord(list));
}

}  // namespace
