// Settings by name: the three settings tables (main, web interface, proxy)
// whose rows bind key names to fields of the value records, typed access by
// identifier, validation, the range rules, and the storage folder.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/templates.h"
#include "runtime/SettingsRecords.h"

class BencEntity;

// Table number in the high 16 bits, row in the low 16 bits; -1 for none.
using SettingId = int32_t;
constexpr SettingId kNoSetting = -1;
constexpr SettingId kSettingIdLimit = 0x30000;

// Type codes: the low four bits of a row's flags.
enum SettingType : uint16_t {
  kSettingString = 0,       // qstring
  kSettingInt32 = 1,        // int32_t
  kSettingUint8 = 2,        // uint8_t
  kSettingBool = 3,         // bool
  kSettingFixedBinary = 4,  // uint8_t[extra]
  kSettingBinary = 5,       // SettingBlob
  kSettingInt64 = 6,        // int64_t
  kSettingCString = 7,      // char* (malloc), null reads as ""
};

constexpr uint16_t kSettingTypeMask = 0x0F;
constexpr uint16_t kSettingVisible = 0x10;   // readable by the user interface and the API
constexpr uint16_t kSettingWritable = 0x20;  // changeable by the user interface and the API
constexpr uint16_t kSettingTunable = 0x40;   // may be given in the configuration file
constexpr uint16_t kSettingAdvanced = 0x80;  // the same; also the advanced list
// Holds a secret: never logged, never read back through the interfaces.
constexpr uint16_t kSettingSecret = 0x100;
// Given only in the configuration file: the interfaces and the API never
// list or change it (the addresses of outside services, which would send the
// device's data elsewhere).
constexpr uint16_t kSettingFileOnly = 0x200;

// Row "extra" bit of numeric and boolean rows: a stored 0 loads as the default.
constexpr uint64_t kZeroIsDefault = 1;

// Codes of Settings::ValidateValue and of the range rules.
enum : int {
  kSettingOk = 0,
  kSettingNotNumber = 1,  // or, for a boolean, not one of the accepted words
  kSettingOutOfRange = 2,
  kSettingReadOnly = 3,  // not writable from outside
  kSettingInvalidType = 4,
};

// A range rule checks a value text: kSettingOk, kSettingNotNumber or
// kSettingOutOfRange.
using SettingRangeRule = int (*)(const char* text);

struct SettingsEntry {
  const char* name;       // unique over all tables; null ends a table
  uint16_t field;         // offset of the field in the table's record
  uint16_t flags;         // type code and the bits above
  uint64_t extra;         // size of a fixed binary; kZeroIsDefault
  int64_t def;            // default of the numeric and boolean types
  const char* def_text;   // default of the string types (null: none)
  SettingRangeRule rule;  // or null

  SettingType type() const { return static_cast<SettingType>(flags & kSettingTypeMask); }
};

struct SettingsTable {
  void* record;
  bool locked;  // guarded by the network lock
  const SettingsEntry* rows;
  int count;
};

// The three tables, in identifier order.
extern const SettingsTable g_settings_tables[3];

// Range rules of the rows (each parses a signed 64-bit number first).
int SettingRulePort(const char* text);            // 1025 to 65000
int SettingRulePortOrAuto(const char* text);      // 0 (found by itself) or 1025 to 65000
int SettingRuleNonNegative(const char* text);     // 0 or more
int SettingRulePositive(const char* text);        // 1 or more
int SettingRuleMinusOneOrMore(const char* text);  // -1 or more
int SettingRuleByte(const char* text);            // 0 to 255
int SettingRuleUpdateRate(const char* text);      // 100 to 19999
int SettingRuleDeleteAction(const char* text);    // 0 to 3
int SettingRuleProxyType(const char* text);       // 0 to 4
int SettingRuleFlag(const char* text);            // 0 or 1
int SettingRuleDirectory(const char* text);       // an existing directory
// The rules of "webui.username" and "webui.restrict": the web layer's checks
// (SettingsWebServices); kSettingOutOfRange while none is installed.
int SettingRuleWebUserName(const char* text);
int SettingRuleWebRestrictList(const char* text);

// The stored form of the web-interface password: a salt text and SHA-1 of the
// salt text followed by the password.
struct WebCredential {
  qstring salt;
  uint8_t hash[20] = {};
};

// The digest a credential keeps and a log-in is checked against: SHA-1 of the
// salt text followed by the password's `length` bytes.
void WebCredentialDigest(const char* salt, const char* password, size_t length, uint8_t* out);

// What the settings need of the web layer, which sits above the runtime:
// start-up installs it, before the settings load.
struct SettingsWebServices {
  SettingRangeRule validate_user_name = nullptr;
  SettingRangeRule validate_restrict_list = nullptr;
  // The credential for a clear password; false when none can be made.
  bool (*make_credential)(const char* password, WebCredential* out) = nullptr;
};

class Settings {
 public:
  // The identifier of the row with exactly that name, or kNoSetting.
  static SettingId FindByName(const char* name);
  // The row of an identifier; null (reported) for an invalid one.
  static const SettingsEntry* GetEntry(SettingId id);
  static qstring GetKeyName(SettingId id);
  // The type code, or -1 for an invalid identifier.
  static int GetType(SettingId id);

  // The current value as a heap text (free()), or null for the binary types.
  // visible_only: "" for rows the interfaces may not read. unmarked false:
  // a number or boolean that differs from its default gets a leading "*".
  static char* GetText(SettingId id, bool visible_only, bool unmarked);
  // The default as a heap text (free()), or null for the binary types.
  static char* GetDefaultText(SettingId id, bool visible_only);
  // 0 or 1 for a boolean row, -1 for any other.
  static int GetBool(SettingId id);

  // Changes a value. None validates or logs: callers run ValidateValue first
  // and log themselves. Binary rows are not set here.
  // The row's default.
  static void SetDefault(SettingId id);
  // A number: integer rows take it (cut to the field's width), boolean rows
  // take it as true when non-zero; a string row is reported and unchanged.
  static void SetFromNumber(SettingId id, int64_t value);
  // A text: booleans are true for "true" (any case) or a non-zero decimal
  // number; integers read the text as a signed 64-bit decimal (no number:
  // 0) cut to the field's width; strings take a copy. Setting
  // "webui.password" stores the salted hash instead of the text.
  static void SetFromText(SettingId id, const char* text);

  // Whether the text is an acceptable value: one of the kSetting* codes.
  static int ValidateValue(SettingId id, const char* text, bool from_outside);
  // Appends to the empty vector every identifier whose flags share a bit
  // with (mask & 0xF0), in table order; rows marked kSettingFileOnly only
  // when the mask holds that bit too.
  static void CollectByFlags(Vector<SettingId>& ids, uint32_t mask);
  // Sets every key of a dictionary of key name to value whose text differs
  // from the current one, logging each change (secrets as "***"). True when
  // every key was known; *changed (optional) becomes true on a change.
  static bool ApplyDict(const BencEntity& dict, bool* changed);
  // The text to store: booleans become "true" or "false"; other texts as given.
  static qstring ParseBool(SettingId id, const char* text);
  // "install_time", set to the seconds clock on the first call when it is 0.
  static int64_t GetInstallTime();

  // Whether the row holds a secret.
  static bool IsSecret(SettingId id);

  // The web layer's services (see SettingsWebServices).
  static void SetWebServices(const SettingsWebServices& services);
  static const SettingsWebServices& WebServices();
  // Stores the credential of a clear web-interface password ("webui.salt",
  // "webui.hashword") and clears "webui.password", under the network lock.
  // False, with only the clear text cleared, when no credential can be made.
  static bool SetWebPassword(const char* password);
  // Whether a web-interface credential is stored, and whether `password`
  // (its `length` bytes) is the one it was made from, compared in a time that
  // does not depend on where the digests differ. False while none is stored.
  static bool HasWebPassword();
  static bool WebPasswordMatches(const char* password, size_t length);
  // Forgets the stored credential (salted hash), under the network lock.
  static void ClearWebPassword();
  // The storage folder's file that holds a web password the daemon drew
  // (the start writes it when it draws one). Whether it holds the password
  // of the stored credential; and its removal when it does not, which every
  // save that writes the settings file does, so that a changed password
  // leaves no copy of the old one. Anything but a file at the name is left
  // alone.
  static constexpr char kDrawnWebPasswordFile[] = "webui-password";
  static bool DrawnWebPasswordInUse();
  static void ForgetStaleDrawnWebPassword();
  // Hands the values that the foundation keeps a copy of (log rotation,
  // journals, memory pool limits, the peer id) to it; every change here
  // and every load calls it.
  static void PublishFoundationSettings();

  // The settings file (SettingsFile.cpp).
  // Fills the dictionary from "settings.dat" or a backup of it; true when
  // that worked. Repeated keys keep their last value and are counted.
  static bool LoadFile(const char* path, BencEntity& dict, int* duplicate_keys = nullptr,
                       int* duplicate_count = nullptr);
  // Fills the three tables from the settings file, or from the defaults.
  static void Load();
  // Fills every row from a dictionary of the settings file's form, or every
  // row with its default when dict is null (binary rows are then left alone).
  static void FillTables(BencEntity* dict);
  // Marks the settings loaded: saving is refused before.
  static void MarkLoaded();
  static bool IsLoaded();
  // Writes the settings file; false when nothing was written.
  static bool Save();
  // Run first by every save (network lock held): a layer above adds what
  // it counted since the last save (the zRT traffic counters).
  static void SetSaveHook(void (*hook)());
  static void (*SaveHook())();
  // For tests: back to the not-loaded state with zeroed counters.
  static void ResetForTest();
};

// ---------------------------------------------------------------------------
// The storage folder (StoragePath.cpp): a process-wide path ending in "/",
// set once at start-up.

qstring GetStoragePath();
void SetStoragePath(const char* path);
// The storage folder, "/" and the name.
qstring GetStorageFilePath(const char* name);
// The name joined to the storage folder (an absolute name as it is), made
// absolute and normalised: a heap text (free()), or null.
char* GetStorageFileRealPath(const char* name);
// "$XDG_DATA_HOME/Corvenloft Sync/", else "$HOME/.local/share/Corvenloft
// Sync/", each missing directory created with mode 0700. False, with a
// logged reason, when neither variable is set or a directory cannot be made.
bool DefaultStoragePath(qstring* out);
// Creates every missing directory of the path with mode 0700; an existing
// directory counts as success.
bool CreatePrivateDirectories(const char* path);
