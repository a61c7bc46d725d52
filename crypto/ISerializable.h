// The one-operation interface of key and certificate objects that turn
// themselves into bytes, and its result: the bytes with a status
// (0 success, -1 nothing to serialise, any other value the serialiser's code).
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/templates.h"

struct SerializedBlob {
  Vector<uint8_t> bytes;
  int32_t status = -1;

  SerializedBlob() = default;
  SerializedBlob(const uint8_t* data, size_t length, int32_t st) : status(st) {
    if (data && length) bytes.append(data, static_cast<int64_t>(length));
  }
};

// Implementations are owned and destroyed through shared pointers of their
// own type, never deleted through this interface.
class ISerializable {
 public:
  virtual SerializedBlob Serialize() const = 0;

 protected:
  ~ISerializable() = default;
};
