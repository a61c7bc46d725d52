// The table of error texts.
#include "foundation/ErrorCodes.h"

#include <atomic>

#include "foundation/LocalizedFormat.h"
#include "foundation/strfmt.h"
#include "platform/Localize.h"

// Formatted into the %s of codes 103, 200 and 202.
const char kProductDisplayName[] = "Corvenloft Sync";

namespace {

// Texts that are not localised are returned word for word; localised ones pass through the
// translator first.
struct ErrorText {
  int32_t code;
  const char* text;
  bool localised;
};

// Searched linearly by get_error_message, so the order of entries does not matter, but each code
// must appear once. Code 0 yields an empty text, and codes absent here, such as 501, fall back to
// "Unknown error".
const ErrorText kTexts[] = {
    {0, "", false},
    {1, "SE_INVALID_PARAMETER", false},
    {2, "SE_OPERATION_DENIED", false},
    {3, "SE_UNKNOWN_ERROR", false},
    {4, "SE_UNMANAGED_FOLDER", false},
    {5, "SE_NO_OWNER_PERMISSIONS", false},
    {6, "SE_OPERATION_DELAYED", false},
    {7, "SE_MISSING_REQUIRED_PARAMETER", false},
    {8, "SE_INVALID_PARAMETER_VALUE", false},
    {9, "SE_OBJECT_NOT_FOUND", false},
    {10, "SE_OBJECT_EXISTS", false},
    {11, "SE_NO_TRACKER_CONNECTION", false},
    {12, "SE_NO_NETWORK", false},
    {13, "SE_NO_TRACKER_LIST_ERROR", false},
    {100, "Can't open the destination folder.", true},
    {101, "Don't have permissions to write to the selected folder.", true},
    {102, "Not enough free space on the drive.", true},
    {103, "%s cannot identify the destination folder.", true},
    {104, "Destination folder cannot be identified. Would you like to reset ownership?", true},
    {105, "Destination folder is not empty.  Add anyway?", true},
    {106, "Destination folder is not empty and files could be overwritten.  Add anyway?", true},
    {107, "SE_FS_INVALID_MUTEX_FILE", false},
    {108, "Access to destination folder not permitted", true},
    {109, "Destination folder already exists", true},
    {110, "Database error.", true},
    {200, "Selected folder is already added to %s.", true},
    {201,
     "This secret is invalid.\nPlease generate a new secret or enter the secret for your shared "
     "folder.",
     true},
    {202, "This folder cannot be added to %s. It contains a folder that is already syncing.", true},
    {203,
     "You don't have enough permissions to share part of a read-only folder. Please choose "
     "another folder.",
     true},
    {204, "Invalid folder type.", true},
    {205, "SE_SM_NO_IDENTITY", false},
    {206, "SE_SM_PARENT_NESTED_FOLDER", false},
    {207, "SE_SM_NOT_INITIALIZED", false},
    {208, "SE_SM_CHILD_NESTED_FOLDER", false},
    {209, "SE_SM_INVALID_IDENTITY", false},
    {300, "SE_MC_EXCESSIVE_TIME_DIFF", false},
    {301, "SE_MC_INVALID_MESSAGE", false},
    {302, "SE_MC_INVALID_HASH", false},
    {303, "SE_MC_INVALID_OR_MISSING_PARAMETER", false},
    {304, "SE_MC_DICTIONARY_CREATION_ERROR", false},
    {305, "SE_MC_FILE_ENTRY_CREATION_ERROR", false},
    {306, "SE_MC_BAD_SIGNATURE", false},
    {307, "SE_MC_HASH_CHANGED_DURING_MERGE", false},
    {308, "SE_MC_INVALID_ACL", false},
    {400, "Only one folder at a time may be selected to share", false},
    {401, "Directory does not exist", false},
    {402, "The operation will be performed later", false},
    {403, "Can not share pending folder", false},
    {404, "Can't find Sync folder for path", false},
    {405, "Can't find Sync path", false},
    {502, "SE_WU_PASSWORD_MISMATCH", false},
    {503, "SE_WU_PASSWORD_EMPTY", false},
    {504, "SE_WU_MISSING_USERNAME", false},
    {505, "SE_WU_TOO_MANY_CONNECTIONS", false},
    {506, "SE_WU_CONNECTION_NOT_INITIALIZED", false},
    {601, "SE_MF_ALREADY_EXISTS", false},
    {602, "Master folder does not exist.", false},
    {800, "SE_SL_INVALID_LINK", false},
    {801, "SE_SL_UNSUPPORTED_VERSION", false},
};

// Atomic so the translator can be swapped while other threads look up texts.
std::atomic<ErrorTextTranslator> g_translator{LocalizeString};

// The translation, taken only when it asks for the same arguments.
const char* localise(const char* english) { return accept_translation(english, g_translator.load()(english)); }

}  // namespace

void set_error_text_translator(ErrorTextTranslator translator) {
  // localise calls the stored pointer without a check, so null is replaced by LocalizeString and
  // never stored.
  g_translator.store(translator ? translator : LocalizeString);
}

void get_error_message(qstring& out, int32_t code) {
  for (const ErrorText& e : kTexts) {
    if (e.code != code) continue;
    if (!e.localised) {
      out = e.text;
    } else if (code == 103 || code == 200 || code == 202) {
      string_fmt(out, localise(e.text), kProductDisplayName);
    } else {
      // Other localised texts are assigned as they are, not used as a format, so a "%" in a
      // translation stays literal.
      out = localise(e.text);
    }
    return;
  }
  // The fallback is itself a translated format, with the code filling its %d.
  string_fmt(out, localise("Unknown error %d"), code);
}
