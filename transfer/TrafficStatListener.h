// How a file's transfer reports the payload bytes it moves to the folder that
// owns the file, for the folder's upload and download speeds. Called on the
// network thread; an implementation only adds to counters.
#pragma once

#include <cstdint>

class TrafficStatListener {
 public:
  virtual void OnBytesSent(uint32_t count) = 0;
  virtual void OnBytesReceived(uint32_t count) = 0;

 protected:
  ~TrafficStatListener() = default;
};
