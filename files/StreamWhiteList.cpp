// The default text of the stream white list's file.
#include "files/StreamWhiteList.h"

// The whole text CreateDefaultFile writes for a new list. None of the three stream names uses a
// wildcard, and the last one has no trailing newline.
const char StreamWhiteList::kDefaultText[] =
    "# StreamsList is a UTF-8 encoded .txt file that helps you specify alternate streams,\n"
    "# xattrs and resource forks white list. It supports \"?\" and \"*\" wildcard symbols.\n"
    "#\n"
    "#\n"
    "com.apple.metadata:_kMDItemUserTags\n"
    "com.apple.ResourceFork\n"
    "com.apple.metadata:kMDItemFinderComment";

StreamWhiteList::StreamWhiteList() : PatternList("StreamsList") {}

void StreamWhiteList::Init(const qstring& root, bool read_from_file) {
  qstring path = root;
  path += "/.sync/StreamsList";
  // The path is joined with forward slashes under the folder root, and read_from_file is passed
  // through unchanged.
  PatternList::Init(root, path, read_from_file);
}

void StreamWhiteList::CreateDefaultFile() { WriteDefaultFile(kDefaultText); }
