// What a transfer's peer wire connection tells the folder: a connection
// this device opened has ended (failed or not), which the folder's download
// scheduling takes into its per-peer records. The folder is found among the
// running folders by the share id of the transfer's key.
#pragma once

// Installs the report of ended connections (once, at start-up).
void install_folder_transfer_links();
