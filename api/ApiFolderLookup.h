// The master folder's record of a folder that is not running on this device
// (a disconnected folder), named by the decimal "#fid".
#pragma once

class BencEntity;
class MdFolderInfo;

namespace api_folders {

// Null without a master folder, for a "#fid" that is not a decimal id, and
// for a record marked removed. Core lock held.
MdFolderInfo* FindDisconnected(const BencEntity& params);

}  // namespace api_folders
