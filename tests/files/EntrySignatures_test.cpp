// Tests of entry signatures through the folder keys: which keys sign, which
// form each key signs and checks, that a changed field breaks the signature,
// the owner time that signing moves on first, and entries checked
// together.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "crypto/FolderKey.h"
#include "files/SyncFileEntry.h"
#include "runtime/EventCounter.h"
#include "tests/files/entry_support.h"

using namespace entry_test;

namespace {

std::shared_ptr<FolderKey> key_of(const std::string& text) { return CreateUnmanagedFolderKey(text.c_str()); }

std::string body(uint8_t seed) {
  uint8_t raw[20];
  for (int i = 0; i < 20; i++) raw[i] = static_cast<uint8_t>(i * 13 + seed);
  return std::string(base32_encode(raw, 20));
}

// This device, and the core's event counter as a state file holding 1000
// left it.
class EntrySignatures : public ::testing::Test {
 protected:
  void SetUp() override {
    EventCounter::ResetForTest();
    EventCounter::Restore(1000);
  }
  void TearDown() override { EventCounter::ResetForTest(); }

  ThisDevice me;
};

}  // namespace

TEST_F(EntrySignatures, WhoSignsAndWhoChecksWhichForm) {
  KeyFamily v3 = v3_family();
  auto v2 = key_of("A" + body(9));
  auto v2_ro = key_of(std::string(v2->GetSecret()->GetReadOnlyText()));
  auto v1 = key_of(body(4));
  struct Case {
    const char* name;
    std::shared_ptr<FolderKey> writer;  // makes and signs the version
    std::shared_ptr<FolderKey> holder;  // receives and checks it
    bool holder_signs;
    bool checks_before_accepting;  // before the folder's public key is known
  } cases[] = {
      {"D signs and checks the encrypted form", v3.rw, v3.rw, true, true},
      {"E signs nothing and checks once it has the key", v3.rw, v3.ro, false, false},
      {"F checks the plain form it holds", v3.rw, v3.enc, false, false},
      {"B checks the plain form of the second generation", v2, v2_ro, false, false},
      {"first generation: nobody signs, all pass", v1, v1, false, true},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.writer && c.holder) << c.name;
    bool encrypted = c.writer->CanEncrypt();
    auto made = read_entry(*c.writer, PlainEntry{.owner = 0xD1}.Dict());
    ASSERT_TRUE(made->IsOwnedByThisDevice()) << c.name;
    bool writer_signs = c.writer->CanWrite();
    EXPECT_EQ(c.writer->SignEntry(*made, false), writer_signs) << c.name;

    // The version as the holder receives it.
    auto held = read_entry(*c.holder, parsed(signed_form(*made, encrypted, *c.writer)));
    ASSERT_EQ(held->GetState(), SyncFileEntry::kCreated) << c.name;
    EXPECT_EQ(held->GetEncryptedPart() != nullptr, c.holder == v3.enc) << c.name;

    SyncFileEntry copy(*held);
    copy.SetFlag(SyncFileEntry::kDirty, false);
    EXPECT_EQ(c.holder->SignEntry(copy, false), c.holder_signs) << c.name;
    if (!c.holder_signs) {
      EXPECT_EQ(memcmp(copy.GetSignature(), held->GetSignature(), 64), 0) << c.name;
      EXPECT_FALSE(copy.HasFlag(SyncFileEntry::kDirty)) << c.name;
    }

    EXPECT_EQ(c.holder->VerifyEntry(*held), c.checks_before_accepting) << c.name;
    Vector<uint8_t> pub = c.writer->GetSecret()->GetPublicKey();
    if (!pub.empty()) c.holder->GetSecret()->SetPublicKey(pub.begin(), static_cast<size_t>(pub.size()));
    EXPECT_TRUE(c.holder->VerifyEntry(*held)) << c.name;

    // One field changed: the signature no longer covers the version.
    held->SetTime(held->GetTime() + 1);
    EXPECT_EQ(c.holder->VerifyEntry(*held), !writer_signs) << c.name;
  }
}

TEST_F(EntrySignatures, SigningCanMoveTheOwnerTimeOnFirst) {
  KeyFamily f = v3_family();

  auto e = read_entry(*f.rw, PlainEntry{.owner = 0xD1}.Dict());
  int64_t before = e->GetOTime();
  e->SetFlag(SyncFileEntry::kDirty, false);
  ASSERT_TRUE(f.rw->SignEntry(*e, true));
  EXPECT_EQ(e->GetOTime(), 1001);
  EXPECT_NE(e->GetOTime(), before);
  EXPECT_TRUE(e->HasFlag(SyncFileEntry::kDirty));
  // The signature covers the new owner time.
  EXPECT_TRUE(f.rw->VerifyEntry(*e));
  auto stale = read_entry(*f.rw, PlainEntry{.owner = 0xD1}.Dict());
  stale->SetSignature(e->GetSignature());
  EXPECT_FALSE(f.rw->VerifyEntry(*stale));
}

TEST_F(EntrySignatures, EntriesCheckedTogetherAnswerEachAsAloneWouldWhateverTheirNumber) {
  KeyFamily f = v3_family();
  // Below one thread's share, and enough for every helper.
  for (size_t count : {size_t{5}, size_t{150}}) {
    SCOPED_TRACE(count);
    std::vector<std::unique_ptr<SyncFileEntry>> entries;
    for (size_t i = 0; i < count; i++) {
      auto e = read_entry(*f.rw, PlainEntry{.path = {"d", "f" + std::to_string(i)}, .owner = 0xD1}.Dict());
      ASSERT_TRUE(f.rw->SignEntry(*e, false));
      entries.push_back(std::move(e));
    }
    // Two versions changed after signing: the first and one far in.
    const size_t broken[] = {0, count - 2};
    for (size_t b : broken) entries[b]->SetTime(entries[b]->GetTime() + 1);
    std::vector<const SignableEntry*> list;
    for (const auto& e : entries) list.push_back(e.get());
    std::unique_ptr<bool[]> ok(new bool[count]);
    f.rw->VerifyEntries(list.data(), count, ok.get());
    for (size_t i = 0; i < count; i++) EXPECT_EQ(ok[i], f.rw->VerifyEntry(*entries[i])) << i;
    for (size_t b : broken) EXPECT_FALSE(ok[b]) << b;
    EXPECT_TRUE(ok[count / 2]);
  }
}
