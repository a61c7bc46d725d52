// The device at the far end of a peer wire connection, as the transfer and
// the wire see it: an opaque handle that the folder layer fills with its
// record of the device. The transfer only compares handles; the wire counts
// the bytes it moves on the device's rate meter and tells the folder, through
// the handle and nothing else, what the device has of the file and when a
// connection this device opened ends.
//
// Every call comes on the network thread with the network lock held.
#pragma once

#include <cstdint>

#include "foundation/strfmt.h"
#include "transfer/PeerRate.h"

class TorrentFile;

class WirePeer {
 public:
  virtual ~WirePeer() = default;

  // ---- what the wire reads and counts ----
  // The device's 20-byte id.
  virtual const uint8_t* WireId() const = 0;
  // The name the connection's log lines show.
  virtual qstring GetDisplayName() const = 0;
  // The meter of the bytes moved with the device (its upkeep samples it).
  virtual PeerRate& rate() = 0;
  // File data was sent to or received from the device just now.
  virtual void TouchDataSent() = 0;
  virtual void TouchDataRecv() = 0;

  // ---- what the folder hears ----
  // The device has `have_count` of the `piece_count` pieces of the
  // transfer's file; `bits` holds `piece_count` bits in memory order (see
  // PeerWireBitfield.h), or is null when only the count is known.
  virtual void OnPieces(const TorrentFile& transfer, int64_t have_count, int64_t piece_count, const uint8_t* bits) = 0;
  // A connection this device opened for the transfer has ended; `error`
  // tells whether the reason is a failure.
  virtual void OnDisconnected(const TorrentFile& transfer, bool error, const char* reason) = 0;
  // The last connection the device opened to this device for the transfer
  // has ended, and this device holds the whole file.
  virtual void OnServedAndIdle(const TorrentFile& transfer) = 0;
};
