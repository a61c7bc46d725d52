// Tests of the error texts, of translated formats, and of the active
// warnings.
#include "foundation/ErrorCodes.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/ActiveWarnings.h"
#include "foundation/Clock.h"
#include "foundation/FoundationSettings.h"
#include "foundation/LocalizedFormat.h"

namespace {

// Starts from a non-empty string, so each case also shows that get_error_message replaces the text
// and does not append to it, with code 0 giving "".
std::string message(int32_t code) {
  qstring out = "previous";
  get_error_message(out, code);
  return out;
}

// Known codes map to a sentence or to the bare identifier; codes with no entry, such as 111
// (between 110 and 200), 999 and -1, give "Unknown error" followed by the number.
TEST(ErrorCodes, TextsOfTheTable) {
  struct Case {
    int32_t code;
    const char* text;
  };
  const Case cases[] = {
      {0, ""},
      {1, "SE_INVALID_PARAMETER"},
      {13, "SE_NO_TRACKER_LIST_ERROR"},
      {103, "Corvenloft Sync cannot identify the destination folder."},
      {105, "Destination folder is not empty.  Add anyway?"},
      {106, "Destination folder is not empty and files could be overwritten.  Add anyway?"},
      {107, "SE_FS_INVALID_MUTEX_FILE"},
      {110, "Database error."},
      {200, "Selected folder is already added to Corvenloft Sync."},
      {201, "This secret is invalid.\nPlease generate a new secret or enter the secret for your shared folder."},
      {202, "This folder cannot be added to Corvenloft Sync. It contains a folder that is already syncing."},
      {209, "SE_SM_INVALID_IDENTITY"},
      {300, "SE_MC_EXCESSIVE_TIME_DIFF"},
      {308, "SE_MC_INVALID_ACL"},
      {405, "Can't find Sync path"},
      {506, "SE_WU_CONNECTION_NOT_INITIALIZED"},
      {602, "Master folder does not exist."},
      {801, "SE_SL_UNSUPPORTED_VERSION"},
      {999, "Unknown error 999"},
      {111, "Unknown error 111"},
      {-1, "Unknown error -1"},
  };
  for (const Case& c : cases) EXPECT_EQ(message(c.code), c.text) << c.code;
}

// accept_translation returns the translated pointer only if its conversions take the same
// arguments in the same order, and otherwise the English one; EXPECT_EQ compares the pointers. For
// example, "%Ldd %dh" is refused for "%dd %dh" because %Ld takes a 64-bit value where %d took an
// int.
TEST(LocalizedFormat, TranslationMustAskForTheSameArguments) {
  struct Case {
    const char* english;
    const char* translated;
    bool accepted;
  };
  const Case cases[] = {
      {"Unknown error %d", "Erreur inconnue %d", true},
      {"Unknown error %d", "Erreur inconnue %s", false},
      {"Unknown error %d", "Erreur inconnue", false},
      {"Unknown error %d", "Erreur %d %d", false},
      {"%s cannot identify", "%-20s ne peut pas", true},  // flags and width are free
      {"%dd %dh", "%dT %dStd", true},
      {"%dd %dh", "%Ldd %dh", false},  // a 64-bit argument is another argument
      {"torrent contains too many pieces (%Ld)", "zu viele Teile (%Ld) 100%%", true},
      {"%.*s", "%s", false},                           // "*" takes an argument too
      {"no conversion", "keine %q Umwandlung", true},  // %q takes nothing
  };
  for (const Case& c : cases) {
    const char* chosen = accept_translation(c.english, c.translated);
    EXPECT_EQ(chosen, c.accepted ? c.translated : c.english) << c.english << " / " << c.translated;
  }
}

// The translator is a global hook; code 200 keeps its English text because its translation swaps
// %s for %d. Passing nullptr restores the English texts for later tests.
TEST(ErrorCodes, TranslationsAreUsedOnlyWhenSafe) {
  set_error_text_translator([](const char* english) -> const char* {
    if (strcmp(english, "Unknown error %d") == 0) return "Unbekannter Fehler %d";
    if (strcmp(english, "Database error.") == 0) return "Datenbankfehler.";
    if (strcmp(english, "Selected folder is already added to %s.") == 0) return "Schon in %d.";
    return english;
  });
  EXPECT_EQ(message(999), "Unbekannter Fehler 999");
  EXPECT_EQ(message(110), "Datenbankfehler.");
  EXPECT_EQ(message(200), "Selected folder is already added to Corvenloft Sync.");
  EXPECT_EQ(message(1), "SE_INVALID_PARAMETER");  // identifiers are never translated
  set_error_text_translator(nullptr);
  EXPECT_EQ(message(999), "Unknown error 999");
}

// Fake whose public flags the test flips between calls; Has(11) and Has(13) see these changes with
// no separate update call.
class FakeSource : public ActiveWarningsSource {
 public:
  bool tracker_enabled = true;
  bool tracker_connected = false;
  bool folders = false;
  bool lists = true;
  bool reachable = true;
  bool TrackerClientEnabled() override { return tracker_enabled; }
  bool AnyTrackerConnected() override { return tracker_connected; }
  bool HasFolders() override { return folders; }
  bool AllFolderConfigListsAvailable() override { return lists; }
  bool NetworkReachable() override { return reachable; }
};

// Warning 11 is raised when there are folders and no tracker connection and cleared by a
// connection; 13 follows the config lists. 12 appears once UpdateNetwork sees the network as
// unreachable, and goes after SetNetworkAvailable(true).
TEST(ActiveWarnings, TrackerNetworkAndListWarnings) {
  FakeSource source;
  ActiveWarnings w;
  w.SetSource(&source);
  EXPECT_FALSE(w.Has(11));  // no folder and no tracker connection: nothing to warn about
  source.folders = true;
  EXPECT_TRUE(w.Has(11));
  source.tracker_connected = true;
  EXPECT_FALSE(w.Has(11));
  source.tracker_connected = false;
  EXPECT_TRUE(w.Has(11));
  source.tracker_enabled = false;  // a disabled tracker client leaves 11 as it was
  source.tracker_connected = true;
  EXPECT_TRUE(w.Has(11));

  source.lists = false;
  EXPECT_TRUE(w.Has(13));
  source.lists = true;
  EXPECT_FALSE(w.Has(13));

  source.reachable = false;
  w.UpdateNetwork();
  // Refresh returns every active code: 11 still holds from above, and 12 was added by
  // UpdateNetwork.
  EXPECT_EQ(w.Refresh(), (std::set<int32_t>{11, 12}));
  w.SetNetworkAvailable(true);
  EXPECT_FALSE(w.Has(12));
}

// The offset is the wall time minus the value passed, so 1700000000 - 301 gives 301. With a limit
// of 600, an offset of 301 in either direction warns and 300 does not; a limit of 0 or below turns
// the check off.
TEST(ActiveWarnings, ClockDifference) {
  FakeClock clock;
  clock.set_wall_seconds(1700000000);
  struct Case {
    int32_t max_diff;
    int64_t offset;
    bool warned;
  };
  const Case cases[] = {
      {600, 300, false},  {600, 301, true},   {600, -301, true},
      {600, -300, false}, {0, 100000, false}, {-5, 100000, false},
  };
  for (const Case& c : cases) {
    foundation_settings::set_sync_max_time_diff(c.max_diff);
    ActiveWarnings w;
    w.SetTimeOffset(1700000000 - c.offset);
    EXPECT_EQ(w.TimeOffset(), c.offset);
    w.SetTimeOffset(-1);  // keeps the offset
    EXPECT_EQ(w.TimeOffset(), c.offset);
    w.CheckTimeDifference();
    EXPECT_EQ(w.Has(300), c.warned) << c.max_diff << " " << c.offset;
    w.SetTimeOffset(1700000000);
    w.CheckTimeDifference();
    EXPECT_EQ(w.Has(300), c.warned);  // never removed again
  }
  // Puts the global limit back to 600 for later tests.
  foundation_settings::set_sync_max_time_diff(600);
}

}  // namespace
