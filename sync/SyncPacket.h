// The framing of the device's own UDP datagrams: a packet magic followed by
// one bencoded dictionary. Datagrams without the magic belong to other
// protocols sharing the port.
#pragma once

#include <cstddef>

class BencEntity;

// 1 when the datagram begins with the packet magic, 0 when not, 2 when it is
// shorter than the magic.
int CheckPacketMagic(const void* bytes, size_t length);
// True when the bytes after the magic are one bencoded dictionary.
bool ParsePacket(const void* bytes, size_t length, BencEntity* dict);
