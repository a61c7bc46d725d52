// The built-in English texts of the language table, in index order. A byte
// 0x01 stands for a NUL inside an entry (an entry holding several texts).
// Entries that no text is listed for are reserved: they keep their number so
// that the table keeps its size, and they take no translation.
#include "core/LanguageFiles.h"

namespace {

struct BuiltinText {
  int index;
  const char* text;
};

// Indices read by number elsewhere in the core are fixed (135-140, 144-153,
// 172, 194-217, 255, 266-271); the others hold the texts that the core
// translates by their English form (history sentences, size units, error
// texts).
const BuiltinText kTexts[] = {
    {0, "%APPNAME%"},
    {1, "%APPSHORTNAME%"},
    {2, "All files (*.*)\x01*.*"},
    {3, "en"},  // each language translates it into its own code
    {12, "Added file %s"},
    {13, "Removed file %s"},
    {14, "Updated file %s"},
    {15, "Renamed file %s to %s"},
    {16, "%s added file %s"},
    {17, "%s updated file %s"},
    {18, "%s removed file %s"},
    {19, "Finished syncing file %s added by %s"},
    {20, "Finished syncing with %s"},
    {21, "Failed to download %s - %s"},
    {22, "Remote peer"},
    {23, "remote peer"},
    {30, "B"},
    {31, "kB"},
    {32, "MB"},
    {33, "GB"},
    {34, "TB"},
    {35, "PB"},
    {36, "EB"},
    {40, "Can't open the destination folder."},
    {41, "Don't have permissions to write to the selected folder."},
    {42, "Not enough free space on the drive."},
    {43, "%s cannot identify the destination folder."},
    {44, "Destination folder cannot be identified. Would you like to reset ownership?"},
    {45, "Destination folder is not empty.  Add anyway?"},
    {46, "Destination folder is not empty and files could be overwritten.  Add anyway?"},
    {47, "Access to destination folder not permitted"},
    {48, "Destination folder already exists"},
    {49, "Database error."},
    {50, "Selected folder is already added to %s."},
    {51,
     "This secret is invalid.\nPlease generate a new secret or enter the secret for your shared "
     "folder."},
    {52, "This folder cannot be added to %s. It contains a folder that is already syncing."},
    {53,
     "You don't have enough permissions to share part of a read-only folder. Please choose "
     "another folder."},
    {54, "Invalid folder type."},
    {55, "Unknown error %d"},
    {135, "torrent is not valid bencoding"},
    {136, "torrent contains no piece hashes"},
    {137, "torrent contains no pieces"},
    {138, "torrent contains too many pieces (%Ld)"},
    {139, "unsupported piece size (%Z)"},
    {140, "unsupported torrent size (%Z)"},
    {144, "Invalid redirect (%S)"},
    {145, "invalid http reply"},
    {146, "invalid transfer encoding"},
    {147, "invalid URL"},
    {148, "can't open file"},
    {149, "can't unzip"},
    {150, "unable to write to file"},
    {151, "unable to write to file"},
    {153, "Too many redirects (%S)"},
    {172,
     "There were errors loading the language file. Please see the file QVSync.exe.log in the "
     "application directory."},
    {194, "connection closed by peer"},
    {196, "File exceeds filesystem size limit"},
    {205, "hostname not found"},
    {213, "offline (timed out)"},
    {217, "Volume unmounted"},
    {255, "The file '%s' was damaged or missing. It has been recovered."},
    {266, "%dd %dh"},
    {267, "%dh %dm"},
    {268, "%dm %ds"},
    {269, "%ds"},
    {270, "%dw %dd"},
    {271, "%dy %dw"},
};

}  // namespace

const char* BuiltinLanguageText(int index) {
  for (const BuiltinText& t : kTexts)
    if (t.index == index) return t.text;
  return "";
}
