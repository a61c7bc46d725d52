// The address watcher's reader of route messages, fed buffers as the netlink
// socket would deliver them: every length in them is the buffer's word, so
// none may carry a read past its end, and what is counted must fit in it.
// The same input is also read as a burst of datagrams (pieces: a length
// byte, 1 + n % 64, and its bytes), one after another into one notice, as
// the watcher reads everything waiting: the burst counts what its
// datagrams count one by one, and the last address is the last datagram's.
// fuzz-max-len: 4096
// fuzz-runs: 400000
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/AddressWatch.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the input's size, so that a read past it is caught.
  uint8_t* buffer = new uint8_t[size ? size : 1];
  if (size) memcpy(buffer, data, size);
  RouteNotice notice;
  os_read_route_messages(buffer, size, &notice);
  // Each counted message took at least a message header (16 bytes).
  const uint64_t counted = uint64_t{notice.addresses} + notice.links + notice.other + notice.overruns;
  CHECK(counted * 16 <= size);
  if (notice.addresses == 0) CHECK(notice.last_ip == 0 && notice.last_index == 0 && !notice.last_added);
  // The reader keeps nothing between buffers: the same buffer again adds the
  // same counts.
  RouteNotice twice = notice;
  os_read_route_messages(buffer, size, &twice);
  CHECK(twice.addresses == 2 * notice.addresses && twice.links == 2 * notice.links);
  CHECK(twice.other == 2 * notice.other && twice.truncated == notice.truncated);
  if (notice.addresses) CHECK(twice.last_ip == notice.last_ip && twice.last_index == notice.last_index);
  delete[] buffer;

  RouteNotice burst;
  uint64_t addresses = 0, links = 0, other = 0, overruns = 0;
  bool truncated = false;
  RouteNotice last_with_address;
  for (const std::string& piece : fuzz::cut(data, size)) {
    uint8_t* datagram = new uint8_t[piece.size() ? piece.size() : 1];
    memcpy(datagram, piece.data(), piece.size());
    RouteNotice alone;
    os_read_route_messages(datagram, piece.size(), &alone);
    os_read_route_messages(datagram, piece.size(), &burst);
    delete[] datagram;
    addresses += alone.addresses;
    links += alone.links;
    other += alone.other;
    overruns += alone.overruns;
    truncated = truncated || alone.truncated;
    if (alone.addresses) last_with_address = alone;
  }
  CHECK(burst.addresses == addresses && burst.links == links && burst.other == other && burst.overruns == overruns);
  CHECK(burst.truncated == truncated);
  CHECK(burst.last_ip == last_with_address.last_ip && burst.last_index == last_with_address.last_index);
  CHECK(burst.last_added == last_with_address.last_added);
  return 0;
}
