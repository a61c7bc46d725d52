// The packet magic: six bytes ("QSYNC" and a NUL) that open the device's own
// discovery datagrams and the first bytes of its encrypted handshake, each
// followed by one bencoded dictionary. It lives beside the handshake so that
// the detector of incoming connections can recognise it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/templates.h"

class BencEntity;

constexpr size_t kPacketMagicLength = 6;

// The six magic bytes.
const uint8_t* GetPacketMagic();
// 2 when fewer than six bytes are given (too few to tell), 1 when the first
// five are "QSYNC" (the sixth is not compared), else 0.
int CheckPacketMagic(const void* bytes, size_t length);
// The magic followed by the bencoding of the dictionary.
Vector<uint8_t> BuildPacket(const BencEntity& dict);
// Parses the bytes after the first six into `out`; true only when they start
// with a dictionary (bytes after it are tolerated). Fewer than six bytes are
// not parsed. The magic itself is the caller's check.
bool ParsePacket(const void* bytes, size_t length, BencEntity* out);
// True when the bytes after the magic form a dictionary whose "m" is "peers"
// or "get_peers": tracker traffic, never a handshake.
bool IsTrackerMessage(const void* bytes, size_t length);
