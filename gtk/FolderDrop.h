// Folders dragged onto a desktop window: the page learns their paths (a drag
// entered, left, was dropped). A drag is taken only when everything in it is
// an existing folder; anything else (a file, a link to elsewhere than the
// disk, a path that is gone) refuses the whole drag.
#pragma once

#include <string>
#include <vector>

// The folders' paths of a drag's URIs (text/uri-list items); false, with
// the folders seen before the first refused item, when the drag is refused
// (also when it holds nothing).
bool FoldersOfDrag(const std::vector<std::string>& uris, std::vector<std::string>* folders);
