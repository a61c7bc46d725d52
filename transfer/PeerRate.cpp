// Rate samples of a peer (see PeerRate.h). Each sample enters the averages
// divided by the window length and leaves them the same way, so the averages
// never need a pass over the samples.
#include "transfer/PeerRate.h"

#include "foundation/Clock.h"

void PeerRate::Add(int64_t received, int64_t sent) {
  if (received == 0 && sent == 0) return;
  // The monotonic clock reads 0 only on its very first call; 1 keeps "idle"
  // distinct from a meter that began at that instant.
  if (begin_ms_ == 0) {
    begin_ms_ = get_milliseconds();
    if (begin_ms_ == 0) begin_ms_ = 1;
  }
  received_ += received;
  sent_ += sent;
  total_received_ += received;
  total_sent_ += sent;
}

void PeerRate::Tick() {
  if (begin_ms_ == 0) return;
  uint64_t now = get_milliseconds();
  int64_t seconds = now > begin_ms_ ? static_cast<int64_t>((now - begin_ms_) / 1000) : 0;
  if (seconds == 0) return;
  if (count_ == kSamples) {
    const Sample& oldest = samples_[first_];
    upload_average_ -= oldest.upload / kSamples;
    download_average_ -= oldest.download / kSamples;
    first_ = (first_ + 1) % kSamples;
    count_--;
  }
  Sample s{sent_ / seconds, received_ / seconds};
  samples_[(first_ + count_) % kSamples] = s;
  count_++;
  upload_average_ += s.upload / kSamples;
  download_average_ += s.download / kSamples;
  received_ = 0;
  sent_ = 0;
  begin_ms_ = now;
}
