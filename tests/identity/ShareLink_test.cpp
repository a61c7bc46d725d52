// Share links: what the builder writes reads back the same in both forms,
// hand-written and hostile links are refused or sanitised, the size part
// keeps its number, and the proposed folder place avoids taken directories.
#include "identity/ShareLink.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "crypto/SyncSecret.h"
#include "foundation/ErrorCodes.h"
#include "foundation/codecs.h"
#include "runtime/settings.h"
#include "tests/common/temp_dir.h"

namespace {

// The three wrappings a received link may come in: the app scheme, a web address with parameters
// after #, and one with them after ?.
enum class Form { kApp, kWeb, kWebQuery };
const Form kForms[] = {Form::kApp, Form::kWeb, Form::kWebQuery};

// Names the form in test traces.
const char* FormName(Form form) {
  switch (form) {
    case Form::kApp: return "app";
    case Form::kWeb: return "web";
    case Form::kWebQuery: return "web with a query";
  }
  return "?";
}

// A link's parameters in the given form, as another device would send it.
std::string Wrap(Form form, const std::string& params) {
  switch (form) {
    case Form::kApp: return "qvsync://" + params;
    case Form::kWeb: return "https://links.example/#" + params;
    case Form::kWebQuery: return "https://links.example/?" + params;
  }
  return params;
}

// Encodes that many bytes of 0x5A, giving a peer id of an exact byte length; 0x5A is the value the
// peer checks below read back.
std::string Base32Of(size_t bytes) {
  std::vector<uint8_t> data(bytes, 0x5A);
  return base32_encode(data.data(), data.size()).c_str();
}

// Points the folder storage path at a temporary directory for each test, so default_path results
// land under storage, and puts the old path back afterwards.
class ShareLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(storage.ok());
    saved_path = g_settings.folders_storage_path;
    g_settings.folders_storage_path = storage.path().c_str();
    // The share id comes from a parsed V2 secret and the invite from the generator, so links built
    // here carry keys the reader accepts.
    std::shared_ptr<SyncSecret> key = SyncSecret::Parse(SyncSecret::GenerateV2().c_str());
    ASSERT_TRUE(key);
    share_id_text = base32_encode(key->GetShareId()).c_str();
    invite = SyncSecret::GenerateInvitation().c_str();
    ASSERT_FALSE(invite.empty());
  }
  void TearDown() override { g_settings.folders_storage_path = saved_path; }

  // The two keys every usable link carries.
  std::string Keys() const { return "&s=" + share_id_text + "&i=" + invite; }

  TempDir storage;
  qstring saved_path;
  std::string share_id_text;
  std::string invite;
};

// FormatLinkSize keeps at most two leading digits and never rounds up: 12345 gives 12E3 and reads
// back as 12000, and 9999 gives 99E2, 9900. Non-zero sizes under 1000 become 1E3, zero stays 0,
// and a trailing zero moves into the exponent, so 5000 gives 5E3, not 50E2.
TEST(ShareLinkSize, BuilderKeepsTwoDigitsThatTheReaderGetsBack) {
  struct Row {
    uint64_t bytes;
    const char* part;
    uint64_t read;
  };
  const Row rows[] = {
      {0, "&sz=0", 0},
      {1, "&sz=1E3", 1000},
      {1023, "&sz=1E3", 1000},
      {1024, "&sz=1E3", 1000},
      {1100, "&sz=11E2", 1100},
      {1500, "&sz=15E2", 1500},
      {5000, "&sz=5E3", 5000},
      {9999, "&sz=99E2", 9900},
      {12345, "&sz=12E3", 12000},
      {123456, "&sz=12E4", 120000},
      {1000000, "&sz=1E6", 1000000},
      {UINT64_MAX, "&sz=18E18", 18000000000000000000ull},
  };
  for (const Row& row : rows) {
    const qstring part = FormatLinkSize(row.bytes);
    EXPECT_EQ(std::string(part.c_str()), row.part) << row.bytes;
    // Adding 4 skips the &sz= prefix so the reader sees only the number text.
    EXPECT_EQ(ParseLinkSize(part.c_str() + 4), row.read) << row.bytes;
  }
}

// Only a plain 0, or a number without a leading zero followed by a capital E and an exponent of at
// least 2, reads as a size, and only while the value fits 64 bits: 1E19 fits, 2E19 does not.
// Anything else, signs, spaces, decimals, lower-case e and trailing text included, reads as 0.
TEST(ShareLinkSize, ReaderRefusesMalformedAndOversizedTexts) {
  struct Row {
    const char* text;
    uint64_t bytes;
  };
  const Row rows[] = {
      {"12E3", 12000},
      {"15E2", 1500},
      {"1E19", 10000000000000000000ull},
      {"0", 0},
      {"E5", 0},
      {"5E", 0},
      {"0E5", 0},
      {"1E1", 0},
      {"12E0", 0},
      {"2E19", 0},
      {"1E20", 0},
      {"1E99999999999999999999999", 0},
      {"18446744073709551616E2", 0},
      {"-1E3", 0},
      {"+1E3", 0},
      {" 1E3", 0},
      {"1E-3", 0},
      {"1.5E3", 0},
      {"1E3x", 0},
      {"1e3", 0},
      {"", 0},
  };
  for (const Row& row : rows) EXPECT_EQ(ParseLinkSize(row.text), row.bytes) << row.text;
}

// Without a server the web form has nowhere to point, so the builder returns empty text; the app
// form needs none and writes the defaults size 0, type 1 and version 2.3.
TEST(ShareLinkBuild, WebFormNeedsItsServer) {
  ShareLinkParts parts;
  parts.name = "Photos";
  parts.share_id_base32 = "AAAA";
  parts.invite_key = "C";
  EXPECT_TRUE(FormatShareLink(parts).empty());
  parts.app_form = true;
  // rfind from position 0 returns 0 only when the text starts with the given prefix.
  EXPECT_EQ(std::string(FormatShareLink(parts).c_str()).rfind("qvsync://f=Photos&sz=0&t=1&s=AAAA&i=C&v=2.3", 0), 0u);
}

TEST_F(ShareLinkTest, BuiltLinksReadBackInBothForms) {
  struct Row {
    const char* name;
    uint64_t size;
    bool size_unknown;
    int32_t type;
    int64_t expiry;
    const char* escaped;  // the "f" part as written
    const char* read;     // the name as read
  };
  // Names are percent-encoded on writing; on reading, semicolon, comma and percent become
  // underscores while =, & and # survive. The expiry 4102444800 needs 64 bits.
  const Row rows[] = {
      {"Photos", 1500, false, 1, 0, "f=Photos&", "Photos"},
      {"My Photos", 12345, false, 2, 1700000000, "f=My%20Photos&", "My Photos"},
      // Past 2038: the expiry needs 64 bits both ways.
      {"Фото", 0, false, 1, 4102444800, "f=%D0%A4%D0%BE%D1%82%D0%BE&", "Фото"},
      {"a;b,c%d", 5000, true, 1, 0, "f=a%3Bb%2Cc%25d&", "a_b_c_d"},
      {"x=1&y#z", UINT64_MAX, false, 2, 0, "f=x%3D1%26y%23z&", "x=1&y#z"},
  };
  // Three web servers, with and without a trailing slash and with a path, serve forms 0 to 2; form
  // 3 is the app form.
  const char* const servers[] = {"https://links.example/", "https://links.example", "http://127.0.0.1:8080/s/"};
  for (const Row& row : rows) {
    for (int form = 0; form < 4; form++) {
      ShareLinkParts parts;
      parts.app_form = form == 3;
      if (!parts.app_form) parts.server = servers[form];
      parts.name = row.name;
      parts.size = row.size;
      parts.size_unknown = row.size_unknown;
      parts.type = row.type;
      parts.share_id_base32 = share_id_text.c_str();
      parts.invite_key = invite.c_str();
      parts.expiry = row.expiry;
      const std::string text = FormatShareLink(parts).c_str();
      SCOPED_TRACE(std::string(row.name) + " form " + std::to_string(form));
      const std::string start = parts.app_form ? "qvsync://f=" : std::string(servers[form]);
      EXPECT_EQ(text.rfind(start, 0), 0u);
      EXPECT_NE(text.find(row.escaped), std::string::npos);
      // An expiry of 0 writes no e part.
      EXPECT_EQ(text.find("&e=") != std::string::npos, row.expiry != 0);

      ShareLink link(qstring(text.c_str()));
      ASSERT_TRUE(link.IsValid()) << link.error();
      EXPECT_EQ(std::string(link.link().c_str()), text);
      EXPECT_EQ(std::string(link.name().c_str()), row.read);
      EXPECT_EQ(link.type(), row.type);
      EXPECT_EQ(std::string(base32_encode(link.folder_id()).c_str()), share_id_text);
      EXPECT_EQ(std::string(link.invite_key().c_str()), invite);
      // A size marked unknown reads as 0; otherwise the reader gets the two-digit value, so 12345
      // reads back as 12000.
      EXPECT_EQ(link.size(), row.size_unknown ? 0 : ParseLinkSize(FormatLinkSize(row.size).c_str() + 4));
      EXPECT_EQ(link.ttl(), row.expiry);
      // Only 1700000000 lies behind the running clock; 0 means no expiry and 4102444800 is far
      // ahead.
      EXPECT_EQ(link.IsExpired(), row.expiry == 1700000000);
      EXPECT_TRUE(link.version() == Version(2, 3, 0, 0));
      // No peer was set, so the reader reports a zero peer id.
      EXPECT_TRUE(link.peer_id().IsZero());
      // With no directory taken under storage, the proposed place is storage plus the name as
      // read.
      EXPECT_EQ(std::string(link.default_path().c_str()), storage / row.read);
    }
  }
}

TEST_F(ShareLinkTest, HandWrittenLinksInBothForms) {
  struct Row {
    const char* what;
    std::string params;
    int32_t error;
    int32_t type;
    std::string name;
    int64_t ttl;
  };
  const std::string k = Keys();
  const std::string bad = "%2F";
  // Type: absent reads as 1; 0, negative or non-numeric is invalid; 3 is too new. Names: missing,
  // . or .. fails even when escaped, empty becomes New folder, slashes, backslashes and brackets
  // become _, a NUL cuts the name, and %252F is decoded once to %2F whose % then becomes _. Peer
  // ids must be 20 bytes; expiry takes a base prefix, reads non-numbers as 0 and clamps overflow
  // to LLONG_MAX.
  const Row rows[] = {
      {"no type is an unmanaged link", "f=A" + k, 0, 1, "A", 0},
      {"managed", "f=A&t=2" + k, 0, 2, "A", 0},
      {"type 0", "f=A&t=0" + k, SE_SL_INVALID_LINK, 0, "A", 0},
      {"a negative type", "f=A&t=-1" + k, SE_SL_INVALID_LINK, 0, "A", 0},
      {"a type that is no number", "f=A&t=x" + k, SE_SL_INVALID_LINK, 0, "A", 0},
      {"a newer type", "f=A&t=3" + k, SE_SL_UNSUPPORTED_VERSION, 0, "A", 0},
      {"no name", "t=1" + k, SE_SL_INVALID_LINK, 0, "", 0},
      {"an empty name", "f=" + k, 0, 1, "New folder", 0},
      {"a name of \".\"", "f=." + k, SE_SL_INVALID_LINK, 0, ".", 0},
      {"a name of \"..\"", "f=.." + k, SE_SL_INVALID_LINK, 0, "..", 0},
      {"an escaped \"..\"", "f=%2E%2E" + k, SE_SL_INVALID_LINK, 0, "..", 0},
      {"a climbing name", "f=..%2Fx" + k, 0, 1, ".._x", 0},
      {"a name with a slash", "f=a%2Fb" + k, 0, 1, "a_b", 0},
      {"a twice-escaped slash", "f=%252F.." + k, 0, 1, "_2F..", 0},
      {"a backslash and brackets", "f=%5C%3Cx%3E" + k, 0, 1, "__x_", 0},
      {"a NUL ends the name", "f=ab%00cd" + k, 0, 1, "ab", 0},
      {"no folder id", "f=A&i=" + invite, SE_SL_INVALID_LINK, 0, "", 0},
      {"no key", "f=A&s=" + share_id_text, SE_SL_INVALID_LINK, 0, "", 0},
      {"a folder id with a slash", "f=A&s=" + share_id_text + bad + "&i=" + invite, SE_SL_INVALID_LINK, 0, "", 0},
      {"a key with a slash", "f=A&s=" + share_id_text + "&i=" + invite + bad, SE_SL_INVALID_LINK, 0, "", 0},
      {"a folder id that is no Base32", "f=A&s=!!!!&i=" + invite, SE_SL_INVALID_LINK, 0, "", 0},
      {"a key that is no key", "f=A&s=" + share_id_text + "&i=CABC", SE_SL_INVALID_LINK, 0, "", 0},
      {"a peer of 20 bytes", "f=A&p=" + Base32Of(20) + k, 0, 1, "A", 0},
      {"a peer of 19 bytes", "f=A&p=" + Base32Of(19) + k, SE_SL_INVALID_LINK, 0, "", 0},
      {"a peer of 21 bytes", "f=A&p=" + Base32Of(21) + k, SE_SL_INVALID_LINK, 0, "", 0},
      {"a peer with a comma", "f=A&p=" + Base32Of(20) + "%2C" + k, SE_SL_INVALID_LINK, 0, "", 0},
      {"no expiry", "f=A&e=0" + k, 0, 1, "A", 0},
      {"a negative expiry", "f=A&e=-1" + k, SE_SL_INVALID_LINK, 0, "", -1},
      {"an expiry past 2038", "f=A&e=4102444800" + k, 0, 1, "A", 4102444800},
      {"an expiry with a base prefix", "f=A&e=0x10" + k, 0, 1, "A", 16},
      {"an expiry that is no number", "f=A&e=soon" + k, 0, 1, "A", 0},
      {"an expiry beyond 64 bits", "f=A&e=99999999999999999999" + k, 0, 1, "A", LLONG_MAX},
  };
  // Each row runs in all three forms, so no form may read a part differently.
  for (Form form : kForms) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.what) + " (" + FormName(form) + ")");
      ShareLink link(qstring(Wrap(form, row.params).c_str()));
      EXPECT_EQ(link.error(), row.error);
      // Rows with an error report type 0, whatever t held.
      EXPECT_EQ(link.type(), row.type);
      EXPECT_EQ(link.IsValid(), row.error == 0);
      // The expiry is reported even on a refused link, as the negative row's -1 shows.
      EXPECT_EQ(link.ttl(), row.ttl);
      if (row.error == 0) {
        EXPECT_EQ(std::string(link.name().c_str()), row.name);
        EXPECT_EQ(std::string(link.default_path().c_str()), storage / row.name);
      }
    }
  }
}

TEST_F(ShareLinkTest, TextsThatAreNoShareLinkAreRefused) {
  const std::string k = Keys();
  // Each text lacks what a share link needs: a scheme, the // after it, or the f, s and i
  // parameters; the last is a device link built from a real key.
  const std::string texts[] = {
      "",
      "garbage",
      "qvsync://",
      "qvsync:f=A" + k,
      "https:#f=A" + k,
      // A device link has a key but no share link's parameters.
      "qvsync://" + invite + "/?t=mf&st=mf&dn=x",
  };
  for (const std::string& text : texts) {
    ShareLink link(qstring(text.c_str()));
    EXPECT_FALSE(link.IsValid()) << text;
    EXPECT_EQ(link.error(), SE_SL_INVALID_LINK) << text;
  }
  // The scheme is read in either case, and a server part may hold a query.
  EXPECT_TRUE(ShareLink(qstring(("QVSync://f=A" + k).c_str())).IsValid());
  EXPECT_TRUE(ShareLink(qstring(("https://links.example/s?lang=en#f=A" + k).c_str())).IsValid());
}

TEST_F(ShareLinkTest, SizeVersionAndPeerAreKept) {
  // Size, version and a 20-byte peer of 0x5A bytes arrive in the app form.
  ShareLink link(qstring(Wrap(Form::kApp, "f=A&sz=15E2&v=2.10.7&p=" + Base32Of(20) + Keys()).c_str()));
  ASSERT_TRUE(link.IsValid());
  // size_text keeps the text as sent beside the number it reads as.
  EXPECT_EQ(std::string(link.size_text().c_str()), "15E2");
  EXPECT_EQ(link.size(), 1500u);
  EXPECT_TRUE(link.version() == Version(2, 10, 7, 0));
  EXPECT_EQ(link.peer_id().data()[0], 0x5A);
  EXPECT_EQ(link.peer_id().data()[19], 0x5A);

  // A size text is sanitised and kept, and then reads as nothing.
  ShareLink odd(qstring(Wrap(Form::kWeb, "f=A&sz=1%2FE3" + Keys()).c_str()));
  ASSERT_TRUE(odd.IsValid());
  EXPECT_EQ(std::string(odd.size_text().c_str()), "1_E3");
  EXPECT_EQ(odd.size(), 0u);
}

TEST_F(ShareLinkTest, DefaultPathSkipsTakenDirectoriesOnly) {
  ASSERT_EQ(mkdir((storage / "Photos").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((storage / "Photos (1)").c_str(), 0700), 0);
  // Notes is a regular file, not a directory.
  FILE* file = fopen((storage / "Notes").c_str(), "w");
  ASSERT_TRUE(file);
  fclose(file);
  struct Row {
    const char* name;
    std::string path;
  };
  // Photos and Photos (1) are taken directories, so Photos gets Photos (2); Notes exists only as a
  // file and keeps its own name; Music is free.
  const Row rows[] = {
      {"Photos", storage / "Photos (2)"},
      {"Notes", storage / "Notes"},
      {"Music", storage / "Music"},
  };
  for (const Row& row : rows) {
    ShareLink link(qstring(Wrap(Form::kWeb, std::string("f=") + row.name + Keys()).c_str()));
    ASSERT_TRUE(link.IsValid()) << row.name;
    EXPECT_EQ(std::string(link.default_path().c_str()), row.path);
  }
  // A long name is shortened to what the file system holds.
  const std::string long_name(300, 'n');
  // A 300-byte name stays whole in name(), but the last path part is cut to at most 255 bytes.
  ShareLink link(qstring(Wrap(Form::kApp, "f=" + long_name + Keys()).c_str()));
  ASSERT_TRUE(link.IsValid());
  EXPECT_EQ(std::string(link.name().c_str()), long_name);
  const std::string path = link.default_path().c_str();
  // The path still starts with storage followed by the n's.
  EXPECT_EQ(path.rfind(storage.path() + "/nnn", 0), 0u);
  // The -1 drops the slash between storage and the last part.
  EXPECT_LE(path.size() - storage.path().size() - 1, 255u);
}

}  // namespace
