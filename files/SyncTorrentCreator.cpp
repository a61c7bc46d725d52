// Piece hashing: whole blocks of up to 2 MiB are read into a reused buffer
// and hashed piece by piece; in the encrypted view each piece is encrypted in
// that same buffer after its plain hash is taken, so no second copy is made.
// Pieces are independent, so a larger file is shared out block by block
// among worker threads with one buffer each: memory stays at a block per
// worker, and every piece's hashes land in its own slots.
#include "files/SyncTorrentCreator.h"

#include <fcntl.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "crypto/FolderKey.h"
#include "crypto/aes.h"
#include "foundation/ByteUtil.h"
#include "foundation/Clock.h"
#include "foundation/Mutex.h"
#include "foundation/Thread.h"
#include "foundation/bencoding.h"
#include "foundation/hashes.h"
#include "foundation/qvlog.h"

namespace {
// How long one HashNextPieces call waits for the workers before it lets its
// thread go on with other work.
constexpr int64_t kWorkersWaitMs = 20;
}  // namespace

struct SyncTorrentCreator::Workers {
  Mutex mutex;
  ConditionVariable changed;
  int64_t blocks = 0;      // read blocks in the file
  int64_t next_block = 0;  // the next one a worker takes
  int64_t blocks_done = 0;
  int64_t bytes_read = 0;
  int running = 0;
  bool stop = false;
  bool failed = false;
  int error = 0;
  std::vector<std::unique_ptr<Thread>> threads;
};

int64_t SyncTorrentCreator::PieceSizeFor(int64_t file_size) {
  int64_t size = kMinPieceSize;
  while (file_size / 1024 >= size && size < kMaxPieceSize) size *= 2;
  return size;
}

SyncTorrentCreator::SyncTorrentCreator(const qstring& path, int64_t file_size, std::shared_ptr<FolderKey> key,
                                       bool is_stream)
    : SyncTorrentCreator(SyncHandle::Create(path, is_stream ? HANDLE_STREAM : HANDLE_FILE), file_size, std::move(key)) {
}

SyncTorrentCreator::SyncTorrentCreator(SyncHandlePtr handle, int64_t file_size, std::shared_ptr<FolderKey> key)
    : file_size_(file_size), key_(std::move(key)), handle_(std::move(handle)) {
  if (file_size > 0) {
    piece_size_ = PieceSizeFor(file_size);
    piece_count_ = (file_size - 1) / piece_size_ + 1;
  }
}

int SyncTorrentCreator::DefaultHashThreads() {
  // Asked once: the count is read from the system's files each time, and a
  // creator is made for every file indexed.
  static const int threads = std::clamp(static_cast<int>(std::thread::hardware_concurrency() / 2), 1, 4);
  return threads;
}

SyncTorrentCreator::~SyncTorrentCreator() {
  StopWorkers();
  // The lock must not call back into a creator that is going away.
  lock_.reset();
  handle_->Close();
}

bool SyncTorrentCreator::Open() {
  if (piece_count_ == 0) return false;
  return Open(handle_->GetModificationTime());
}

bool SyncTorrentCreator::Open(int64_t modification_time) {
  if (piece_count_ == 0) return false;
  const qstring& path = handle_->GetPath();
  mtime_at_open_ = modification_time;
  if (handle_->GetType() == HANDLE_FILE) {
    lock_ = CreateOppLock(path.c_str(), this);
    if (lock_->error() != 0) {
      log_info(0x2, "SyncTorrentCreator: failed to obtain opp lock for file \"%s\" - %u", path,
               static_cast<uint32_t>(lock_->error()));
      return false;
    }
  }
  if (!handle_->Open(OPEN_HASH)) {
    log_info(0x2, "SyncTorrentCreator: failed to open file \"%s\" - %d", path, handle_->GetError());
    return false;
  }
  // The file is read once from start to end.
  if (auto* file = dynamic_cast<FileHandle*>(handle_.get()); file && file->GetDescriptor() >= 0)
    posix_fadvise(file->GetDescriptor(), 0, 0, POSIX_FADV_SEQUENTIAL);
  size_t hashes = static_cast<size_t>(piece_count_) * 20;
  piece_hashes_.clear();
  piece_hashes_.append_uninit(static_cast<int64_t>(hashes));
  // Encrypted hashes exist only in the encrypted view; the key is taken once
  // here, so every piece and the metadata agree on the view.
  has_content_key_ = GetContentKey(content_key_);
  encrypted_piece_hashes_.clear();
  if (has_content_key_) encrypted_piece_hashes_.append_uninit(static_cast<int64_t>(hashes));
  size_t buffer = file_size_ >= static_cast<int64_t>(kReadSize) ? kReadSize : static_cast<size_t>(file_size_) + 1;
  qv_assert(key_ != nullptr);
  // More than one block: the workers read and hash; else this thread does.
  if (threads_ > 1 && handle_->GetType() == HANDLE_FILE && file_size_ > static_cast<int64_t>(kReadSize) &&
      StartWorkers())
    return true;
  buffer_.clear();
  buffer_.append_uninit(static_cast<int64_t>(buffer));
  return true;
}

bool SyncTorrentCreator::GetContentKey(uint8_t key[16]) const {
  if (!key_ || !key_->CanEncrypt()) return false;
  std::shared_ptr<SyncSecret> secret = key_->GetSecret();
  if (!secret) return false;
  Vector<uint8_t> k = secret->GetContentKey();
  if (k.size() < 16) return false;
  memcpy(key, k.begin(), 16);
  return true;
}

bool SyncTorrentCreator::HashPiece(int64_t index, uint8_t* bytes, size_t length, const uint8_t* key) {
  uint8_t* plain = piece_hashes_.begin() + index * 20;
  CC_SHA1(bytes, length, plain);
  if (!key) return true;
  // The piece's counter blocks start from a digest of the key, the piece's
  // plain hash and its offset, so equal pieces at different places differ.
  const uint64_t at = static_cast<uint64_t>(index * piece_size_);
  uint8_t offset[8];
  store_le64(offset, at);
  SHA1Hasher iv;
  iv.update(key, 16);
  iv.update(plain, 20);
  iv.update(offset, 8);
  if (!AesCtrXor(bytes, length, key, at, iv.finish())) {
    qv_assert(!"piece encryption failed");
    return false;
  }
  CC_SHA1(bytes, length, encrypted_piece_hashes_.begin() + index * 20);
  return true;
}

bool SyncTorrentCreator::HashBlock(int64_t offset, uint8_t* bytes, int64_t length, const uint8_t* key) {
  // Blocks start at whole pieces: a block is a multiple of every piece size.
  int64_t walked = 0;
  for (int64_t index = offset / piece_size_; index < piece_count_ && walked < length; index++) {
    int64_t size = index == piece_count_ - 1 ? file_size_ - piece_size_ * index : piece_size_;
    // A file that shrank gives a short last block: only bytes read are hashed
    // (Finish then refuses the result for its size).
    if (size > length - walked) size = length - walked;
    if (!HashPiece(index, bytes + walked, static_cast<size_t>(size), key)) return false;
    walked += piece_size_;
  }
  return true;
}

bool SyncTorrentCreator::HashNextPieces() {
  const qstring& path = handle_->GetPath();
  if (!handle_->IsOpen() && lock_) {
    log_info(0x2, "SyncTorrentCreator: file \"%s\" opplock has been broken, aborting torrent creation", path);
    aborted_ = true;
    StopWorkers();
    return false;
  }
  if (workers_) return AwaitWorkers();
  const uint8_t* key = has_content_key_ ? content_key_ : nullptr;
  // A full buffer holds whole pieces only; a short read before the end
  // would shift every later piece, so reading goes on until full or the end.
  int64_t n = 0;
  while (n < buffer_.size()) {
    int64_t got = handle_->Read(buffer_.begin() + n, static_cast<size_t>(buffer_.size() - n));
    if (handle_->GetError() != 0) {
      log_info(0x2, "SyncTorrentCreator: failed to read from file \"%s\" - %d", path, handle_->GetError());
      aborted_ = true;
      return false;
    }
    if (got <= 0) break;
    n += got;
  }
  const int64_t offset = bytes_read_;
  bytes_read_ += n;
  if (!HashBlock(offset, buffer_.begin(), n, key)) return false;
  return n == buffer_.size();
}

bool SyncTorrentCreator::StartWorkers() {
  auto w = std::make_unique<Workers>();
  w->blocks = (file_size_ - 1) / static_cast<int64_t>(kReadSize) + 1;
  workers_ = std::move(w);
  const int wanted = static_cast<int>(std::min<int64_t>(threads_, workers_->blocks));
  for (int i = 0; i < wanted; i++) {
    {
      ScopedLock<Mutex> lock(workers_->mutex);
      workers_->running++;
    }
    auto thread = std::make_unique<Thread>();
    if (thread->start(&SyncTorrentCreator::WorkerMain, this)) {
      workers_->threads.push_back(std::move(thread));
      continue;
    }
    ScopedLock<Mutex> lock(workers_->mutex);
    workers_->running--;
  }
  if (!workers_->threads.empty()) return true;
  workers_.reset();
  return false;
}

void* SyncTorrentCreator::WorkerMain(void* creator) {
  static_cast<SyncTorrentCreator*>(creator)->WorkerLoop();
  return nullptr;
}

void SyncTorrentCreator::WorkerLoop() {
  Workers& w = *workers_;
  Vector<uint8_t> buffer;
  buffer.append_uninit(static_cast<int64_t>(kReadSize));
  const uint8_t* key = has_content_key_ ? content_key_ : nullptr;
  for (;;) {
    int64_t block;
    {
      ScopedLock<Mutex> lock(w.mutex);
      if (w.stop || w.failed || w.next_block >= w.blocks) break;
      block = w.next_block++;
    }
    const int64_t offset = block * static_cast<int64_t>(kReadSize);
    const int64_t length = std::min<int64_t>(static_cast<int64_t>(kReadSize), file_size_ - offset);
    bool ok = handle_->ReadAt(buffer.begin(), static_cast<size_t>(length), offset);
    const int error = ok ? 0 : handle_->GetError();
    ok = ok && HashBlock(offset, buffer.begin(), length, key);
    ScopedLock<Mutex> lock(w.mutex);
    if (ok) {
      w.blocks_done++;
      w.bytes_read += length;
    } else if (!w.failed) {
      w.failed = true;
      w.error = error;
    }
    w.changed.broadcast();
  }
  ScopedLock<Mutex> lock(w.mutex);
  w.running--;
  w.changed.broadcast();
}

bool SyncTorrentCreator::AwaitWorkers() {
  Workers& w = *workers_;
  {
    ScopedLock<Mutex> lock(w.mutex);
    const uint64_t deadline = get_microseconds64() + kWorkersWaitMs * 1000;
    while (w.running > 0 && !w.failed && w.blocks_done < w.blocks)
      if (!w.changed.wait_until(w.mutex, deadline)) break;
    if (w.running > 0 && !w.failed && w.blocks_done < w.blocks) return true;
    bytes_read_ = w.bytes_read;
  }
  const bool failed = w.failed;
  const int error = w.error;
  StopWorkers();
  // A short read (error 2) is a file that shrank: Finish refuses it for its size.
  if (failed && error != 2) {
    log_info(0x2, "SyncTorrentCreator: failed to read from file \"%s\" - %d", handle_->GetPath(), error);
    aborted_ = true;
  }
  return false;
}

void SyncTorrentCreator::StopWorkers() {
  if (!workers_) return;
  {
    ScopedLock<Mutex> lock(workers_->mutex);
    workers_->stop = true;
  }
  for (std::unique_ptr<Thread>& thread : workers_->threads) thread->join();
  workers_->threads.clear();
}

bool SyncTorrentCreator::Finish() {
  // Workers still running (hashing not waited out) leave the result short.
  StopWorkers();
  if (aborted_) return false;
  const qstring& path = handle_->GetPath();
  // Workers read exactly the known size: a file that grew shows in its size.
  if (bytes_read_ != file_size_ || (workers_ && handle_->GetSize() != file_size_)) {
    log_info(0x2, "SyncTorrentCreator: file \"%s\" size changed during hashing or was aborted", path);
    aborted_ = true;
  }
  if (handle_->GetModificationTime() != mtime_at_open_) {
    log_info(0x2, "SyncTorrentCreator: file \"%s\" mtime changed during hashing", path);
    aborted_ = true;
  }
  handle_->Close();
  if (aborted_) return false;

  BencEntity dict;
  dict.init_dict();
  BencEntity* info = dict.set_dict("info");
  info->set_int("piece length", static_cast<int32_t>(piece_size_));
  info->set_int64("length", file_size_);
  const uint8_t* key = content_key_;
  if (!has_content_key_) {
    info->set_bytes("pieces", piece_hashes_);
    CC_SHA1(piece_hashes_.begin(), static_cast<size_t>(piece_hashes_.size()), content_hash_);
  } else {
    info->set_bytes("pieces", encrypted_piece_hashes_);
    // The plain hashes travel encrypted, so only holders of the key learn them.
    Vector<uint8_t> padded = piece_hashes_;
    AesPad(padded);
    SHA1Hasher digest;
    digest.update(padded.begin(), static_cast<size_t>(padded.size()));
    digest.update(key, 16);
    uint8_t iv[16], chain[16];
    memcpy(iv, digest.finish(), 16);
    memcpy(chain, iv, 16);
    if (!AesCbcEncrypt(padded.begin(), static_cast<size_t>(padded.size()), key, chain)) {
      qv_assert(!"piece hash encryption failed");
      return false;
    }
    Vector<uint8_t> epieces;
    epieces.append(iv, 16);
    epieces.append(padded.begin(), padded.size());
    info->set_bytes("epieces", epieces);
  }
  CharBuffer out;
  dict.serialize_to(out);
  metadata_.clear();
  metadata_.append(reinterpret_cast<const uint8_t*>(out.begin()), out.size());
  if (has_content_key_) CC_SHA1(metadata_.begin(), static_cast<size_t>(metadata_.size()), content_hash_);
  return true;
}

void SyncTorrentCreator::OnLockBroken() {
  log_info(0x2, "SyncTorrentCreator: file \"%s\" opplock has been broken, close handle to file", handle_->GetPath());
  handle_->Close();
}
