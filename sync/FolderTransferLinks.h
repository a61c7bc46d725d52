// What a transfer's peer wire connection tells the folder: a connection
// this device opened has ended (failed or not), which the folder's download
// scheduling takes into its per-peer records. Start-up installs the link at
// start-up with its look-up of folders by share id.
#pragma once

#include "foundation/templates.h"

class SyncFolder;

// The running folder with this share id, or null (sync thread, core lock).
using FolderByShareId = SyncFolder* (*)(const Vector<uint8_t>& share_id);

// Installs the report of ended connections; null removes it.
void install_folder_transfer_links(FolderByShareId find_folder);
