// The transfer rate of one peer of a folder as the user interface shows it:
// the peer wire adds the bytes it moves, its periodic upkeep turns them into
// a sample per interval, and the averages are the mean of the last five
// samples (missing samples count as 0 while the meter starts). It also
// keeps the bytes moved in all.
#pragma once

#include <cstdint>

class PeerRate {
 public:
  static constexpr int kSamples = 5;

  // Bytes received and sent; the first non-empty call starts the interval.
  void Add(int64_t received, int64_t sent);
  // Closes the interval when at least one whole second has passed since it
  // began: its rates become the newest sample and a new interval begins.
  void Tick();
  // Bytes per second.
  int64_t GetDownloadRate() const { return download_average_; }
  int64_t GetUploadRate() const { return upload_average_; }
  // Bytes received from and sent to the peer since the meter was made.
  int64_t GetTotalReceived() const { return total_received_; }
  int64_t GetTotalSent() const { return total_sent_; }

 private:
  struct Sample {
    int64_t upload;
    int64_t download;
  };
  Sample samples_[kSamples] = {};
  int first_ = 0;  // oldest sample
  int count_ = 0;
  int64_t upload_average_ = 0;
  int64_t download_average_ = 0;
  int64_t received_ = 0;
  int64_t sent_ = 0;
  int64_t total_received_ = 0;
  int64_t total_sent_ = 0;
  uint64_t begin_ms_ = 0;  // 0: idle
};
