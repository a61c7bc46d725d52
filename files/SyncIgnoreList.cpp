// The ignore list's built-in patterns and the default text of its file.
#include "files/SyncIgnoreList.h"

namespace {

qstring ignore_file(const qstring& root) {
  qstring path = root;
  path += "/.sync/IgnoreList";
  return path;
}

}  // namespace

const char SyncIgnoreList::kDefaultText[] =
    "# IgnoreList is a UTF-8 encoded .txt file that helps you specify single files, paths and "
    "rules \n"
    "# for ignoring during the synchronization job. It supports \"?\" and \"*\" wildcard "
    "symbols.\n"
    "#\n"
    "#\n"
    "# OS generated files #\n"
    ".DS_Store\n"
    ".Spotlight-V100\n"
    ".Trashes\n"
    "ehthumbs.db\n"
    "desktop.ini\n"
    "Thumbs.db\n"
    "# Temporary files #\n"
    "~*\n"
    "*~\n"
    ".~lock.*\n"
    "*.part\n"
    "*.crdownload\n"
    "@eaDir\n"
    "@SynoResource\n"
    ".@__thumb\n"
    "._*";

SyncIgnoreList::SyncIgnoreList() : PatternList("IgnoreList") {}

SyncIgnoreList::SyncIgnoreList(const qstring& root, bool read_from_file)
    : PatternList(root, ignore_file(root), read_from_file) {
  // Virtual calls reach this class's overrides only once the base is built,
  // so the set-up runs here rather than in the base constructor.
  Init(root, read_from_file);
}

void SyncIgnoreList::Init(const qstring& root, bool read_from_file) {
  PatternList::Init(root, ignore_file(root), read_from_file);
}

void SyncIgnoreList::CreateDefaultFile() { WriteDefaultFile(kDefaultText); }

void SyncIgnoreList::AddBuiltinPatterns() {
  static const char* const kBuiltin[] = {".sync",   ".SyncID",   ".SyncIgnore", ".SyncArchive",
                                         "*.!sync", "*.SyncOld", "*.SyncTemp",  "*.SyncPart"};
  for (const char* pattern : kBuiltin) AddEntry(pattern, true);
  // The carriage return is part of the name (the custom-icon file of a
  // folder), so this one is not trimmed.
  AddEntry("Icon\r", false);
}
