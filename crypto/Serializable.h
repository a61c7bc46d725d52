// The interface of key and certificate objects that turn themselves into
// bytes (Ed25519 keys, RSA keys, X509 certificates), and its result.
#pragma once

#include <cstdint>

#include "foundation/templates.h"

// Serialised bytes with a status: 0 success, -1 nothing to serialise, any
// other value the failure code of the serialiser (the bytes are then empty).
struct SerializedBlob {
  Vector<uint8_t> bytes;
  int32_t status = -1;

  SerializedBlob() = default;
  SerializedBlob(const uint8_t* data, int64_t length, int32_t st) : status(st) {
    if (data && length > 0) bytes.append(data, length);
  }
};

// No virtual destructor: implementations are destroyed through the shared
// pointers that own them.
class ISerializable {
 public:
  virtual SerializedBlob Serialize() const = 0;

 protected:
  ~ISerializable() = default;
};
