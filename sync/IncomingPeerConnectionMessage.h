// An incoming peer wire connection waits for its transfer: the network
// thread posts this message with the info hash and the peer id of the
// remote's handshake, holding the socket, and the sync thread looks the
// transfer and the folder's record of the peer up and hands the connection
// to the transfer, which answers the handshake (or refuses it).
//
// A connection is admitted only for a transfer of the folder whose key
// authenticated the carrying connection (a tunnel's, or the connection's
// own handshake), and only under the device id that the carrier proved,
// whenever it records one; otherwise it ends with "No such torrent".
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/templates.h"
#include "runtime/SyncThreadMessage.h"
#include "sync/PeerID.h"

class PeerWireConnection;
class SyncPeer;
class TorrentFile;

// The folder whose key proved the carrier is found among the running
// folders (FolderRegistry); it makes the transfer when none is loaded and
// knows its record of the device. A managed folder's peers speak only
// inside tunnels: it admits a tunnelled connection whose user the tunnel's
// handshake proved and the folder's access list holds valid, and nothing
// else (nobody while its list is not loaded).

class IncomingPeerConnectionMessage : public SyncThreadMessage {
 public:
  // Takes a hold on the connection (network lock held).
  IncomingPeerConnectionMessage(PeerWireConnection* connection, const uint8_t info_hash[20], const uint8_t peer_id[20]);
  // Gives the hold back when the message never ran.
  ~IncomingPeerConnectionMessage() override;
  void Execute() override;

 private:
  // What the carrier of the connection proved, read under the network lock.
  struct Carrier {
    Vector<uint8_t> share;   // share id of the key that authenticated it
    bool proves_id = false;  // it records the remote device's id
    uint8_t id[20] = {};
    bool tunnelled = false;  // a tunnel carries it
    Vector<uint8_t> user;    // the user the tunnel's handshake proved
  };
  // The transfer the connection may join, or null (no network lock held).
  TorrentFile* FindTransfer(const Carrier& carrier) const;

  PeerWireConnection* connection_;
  uint8_t info_hash_[20];
  PeerID peer_id_;
};

// Posts the look-up for an accepted connection whose handshake arrived
// (network lock held): the handshake route of the channels a tunnel accepts.
void post_incoming_lookup(PeerWireConnection& connection);
