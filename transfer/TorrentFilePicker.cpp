// The block picker (see TorrentFile.h): which blocks a connection should
// request next. It continues pieces already in progress where that keeps
// the number of half-done pieces small, and otherwise starts new pieces:
// in index order while the transfer has a single source, else the rarest
// pieces first, chosen at random among equals so that downloaders spread
// over the file.
#include <algorithm>

#include "foundation/Clock.h"
#include "foundation/Random.h"
#include "transfer/TorrentFile.h"
#include "transfer/TorrentJobs.h"

namespace {

// Records above this value have blocks out with a connection of another
// speed class.
constexpr uint32_t kPlainValue = 0xFFFF;

}  // namespace

DownloadingPiece* TorrentFile::StartPiece(uint64_t piece, int speed_class, int32_t multiplier) {
  auto* record = new DownloadingPiece;
  record->piece = piece;
  record->stream = std::make_shared<PieceStreamHash>();
  record->size = PieceSize(piece);
  record->multiplier = multiplier;
  record->block_size = multiplier > 1 ? kBlockUnit * static_cast<uint64_t>(multiplier) : kBlockUnit;
  // A piece smaller than one block is one block of its own size.
  if (record->block_size > record->size) record->block_size = std::max(kBlockUnit, record->size);
  record->block_count = (record->size + record->block_size - 1) / record->block_size;
  record->unrequested = record->block_count;
  record->unwritten = record->block_count;
  record->unreceived = record->block_count;
  record->speed_class = static_cast<uint8_t>(speed_class);
  record->blocks.assign(static_cast<size_t>(record->block_count), 0);
  record->first_request_ms.assign(static_cast<size_t>(record->block_count), 0);
  SetBit(untouched_, piece, false);
  SetBit(requestable_, piece, true);
  state_words_[piece] &= static_cast<uint16_t>(~kNoRecordBit);
  downloading_.push_back(InProgress{piece, record});
  return record;
}

int TorrentFile::RequestFromPiece(DownloadingPiece* record, BlockRequest* out, int produced, int max_count,
                                  int64_t* budget, int speed_class) {
  if (record->Outstanding() > 0)
    record->speed_class = static_cast<uint8_t>(record->speed_class & speed_class);
  else
    record->speed_class = static_cast<uint8_t>(speed_class);
  record->last_request = seconds_clock();
  const uint64_t now_ms = get_milliseconds();
  for (uint64_t b = 0; b < record->block_count; b++) {
    uint8_t& st = record->blocks[b];
    if (st & DownloadingPiece::kRequested) continue;
    if (produced >= max_count) break;
    BlockRequest& r = out[produced++];
    r.piece = record->piece;
    r.block = b;
    r.offset = b * record->block_size;
    r.length = record->BlockLength(b);
    r.deadline = 0;
    *budget -= static_cast<int64_t>(r.length);
    if (record->first_request_ms[b] == 0) record->first_request_ms[b] = now_ms;
    st = static_cast<uint8_t>((st | DownloadingPiece::kRequested) & ~DownloadingPiece::kAbandoned);
    if (--record->unrequested == 0) {
      ClearPieceBit(record->piece);
      break;
    }
    if (*budget <= 0) break;
  }
  return produced;
}

int TorrentFile::PickBlocks(const uint8_t* peer_bits, size_t peer_bytes, BlockRequest* out, int32_t budget_in,
                            int max_count, int speed_class, int64_t preferred, int64_t* last_new_piece_ms,
                            bool suppress, int32_t multiplier) {
  if (state_.load() != kDownload) {
    qv_assert(state_.load() == kDownload);
    return 0;
  }
  if (!out || !peer_bits || max_count <= 0 || budget_in <= 0) return 0;
  int64_t local_last_new = 0;
  if (!last_new_piece_ms) last_new_piece_ms = &local_last_new;

  auto peer_has = [&](uint64_t piece) {
    return piece / 8 < peer_bytes && ((peer_bits[piece / 8] >> (piece % 8)) & 1) != 0;
  };
  // One source, or several sources that hold everything: the file comes in
  // order, which keeps a partial file usable from its start.
  int seeds = 0;
  for (const PeerConnection* c : peers_)
    if (piece_count_ > 0 && c->have_count == piece_count_) seeds++;
  const bool sequential = peers_.size() < 2 || seeds > 2;
  const int64_t now = seconds_clock();
  const int64_t now_ms = static_cast<int64_t>(get_milliseconds());
  const size_t scan_bytes = std::min(untouched_.size(), peer_bytes);

  int64_t budget = budget_in;
  int produced = 0;
  bool from_new_piece = false;
  DownloadingPiece* fallback = nullptr;
  uint32_t fallback_value = 0;

  while (produced < max_count && budget > 0) {
    const int before = produced;
    if (!from_new_piece) {
      // 1. The best piece in progress.
      fallback = nullptr;
      DownloadingPiece* best = nullptr;
      uint32_t best_value = 0;
      bool preferred_found = false;
      if (!(suppress && preferred < 0)) {
        // Among records of equal value the one with the fewest blocks left
        // to hand out wins, so pieces near their end are finished first.
        for (const InProgress& d : downloading_) {
          // Requestable: in progress with blocks not handed out yet.
          if (!GetBit(requestable_, d.piece) || !peer_has(d.piece)) continue;
          DownloadingPiece* record = d.record;
          if (record->multiplier != multiplier || record->unrequested == 0) continue;
          if (preferred >= 0 && d.piece == static_cast<uint64_t>(preferred)) {
            best = record;
            preferred_found = true;
            break;
          }
          uint32_t value = state_words_[d.piece];
          if (record->Outstanding() > 0) value += static_cast<uint32_t>(record->speed_class ^ speed_class) << 16;
          if (!best || value < best_value || (value == best_value && record->unrequested < best->unrequested)) {
            best = record;
            best_value = value;
          }
        }
      }
      // 2. Continue it, or keep it as the fallback of a new piece.
      if (best) {
        bool go_on = preferred_found;
        if (!go_on && best_value <= kPlainValue) {
          go_on = downloading_.size() > kInProgressLimit || held_count_ < kRandomFirstCount || sequential ||
                  now - best->last_request > 29 || now_ms - *last_new_piece_ms <= 10000;
        }
        if (go_on) {
          produced = RequestFromPiece(best, out, produced, max_count, &budget, speed_class);
          if (produced == before) break;
          continue;
        }
        fallback = best;
        fallback_value = best_value;
      }
    }

    // 3. A new piece among the untouched ones the peer has.
    *last_new_piece_ms = now_ms;
    uint64_t chosen = UINT64_MAX;
    uint64_t first_collected = UINT64_MAX;
    uint32_t compare_value = fallback_value;
    if (sequential) {
      for (size_t i = 0; i < scan_bytes && chosen == UINT64_MAX; i++) {
        uint8_t m = untouched_[i] & peer_bits[i];
        if (!m) continue;
        for (int bit = 0; bit < 8; bit++) {
          uint64_t p = i * 8 + static_cast<uint64_t>(bit);
          if (p >= piece_count_) break;
          if ((m >> bit) & 1) {
            chosen = p;
            break;
          }
        }
      }
      first_collected = chosen;
    } else {
      const uint16_t mask = held_count_ < kRandomFirstCount ? 0xF001 : 0xFFFF;
      const bool bounded = fallback && fallback_value <= kPlainValue;
      uint32_t smallest = UINT32_MAX;
      candidates_.clear();
      for (size_t i = 0; i < scan_bytes; i++) {
        uint8_t m = untouched_[i] & peer_bits[i];
        if (!m) continue;
        for (int bit = 0; bit < 8; bit++) {
          if (!((m >> bit) & 1)) continue;
          uint64_t p = i * 8 + static_cast<uint64_t>(bit);
          if (p >= piece_count_) break;
          uint32_t value = state_words_[p] & mask;
          if (bounded && value > fallback_value) continue;
          if (value < smallest) {
            smallest = value;
            candidates_.clear();
          }
          if (value == smallest) candidates_.push_back(p);
        }
      }
      if (!candidates_.empty()) {
        first_collected = candidates_.front();
        chosen = candidates_[random_u32() % candidates_.size()];
        compare_value = smallest;
      }
    }

    // 4. The fallback, or the new piece.
    bool use_fallback = chosen == UINT64_MAX;
    if (fallback && !use_fallback) {
      use_fallback = (fallback_value <= kPlainValue && (compare_value & 0x0FFE) > 4) ||
                     fallback_value == state_words_[first_collected];
    }
    if (use_fallback) {
      if (!fallback) break;
      DownloadingPiece* record = fallback;
      fallback = nullptr;
      produced = RequestFromPiece(record, out, produced, max_count, &budget, speed_class);
      from_new_piece = false;
    } else {
      DownloadingPiece* record = StartPiece(chosen, speed_class, multiplier);
      produced = RequestFromPiece(record, out, produced, max_count, &budget, speed_class);
      from_new_piece = true;
    }
    // 6. Nothing more to hand out.
    if (produced == before) break;
  }
  return produced;
}
