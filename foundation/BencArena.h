// The memory of one parsed bencode document. The reader takes every object it
// makes (containers, dictionary nodes, list storage, strings with their bytes)
// from one chain of chunks, so that reading costs a pointer bump per object
// instead of a heap allocation, and the chunks go back at once.
//
// The containers of a document (its lists and dictionaries) each hold a
// reference on the arena, and the arena goes with the last of them; a list or
// dictionary moved out of a document keeps the document's chunks alive (copy
// a small part of a large document that must be kept for long). Strings hold
// none: a string moved out of a document becomes a heap copy of its own.
//
// Objects come from the arena only while it is open (while the reader fills
// it); later growth of a read list or dictionary goes to the heap. In
// sanitizer builds (QV_POOL_PLAIN_NEW) every object is a heap allocation of its
// own, freed when its owner lets it go, so use after free stays visible.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

class BencArena {
 public:
  // An open arena sized for a document of about `input_bytes`; the reader
  // holds one reference until it calls Close.
  static BencArena* Open(size_t input_bytes);
  // Ends the reading: no more objects, and the reader's reference goes.
  void Close();
  bool IsOpen() const { return open_; }

  // Room for an object that lives as long as its owner in the document.
  void* Alloc(size_t size);
  // Lets such an object go (only sanitizer builds free it at once).
  static void FreeBlock(void* block);

  // Room for a container: it holds a reference, and knows its arena.
  void* AllocOwned(size_t size);
  static BencArena* Of(const void* owned_block);
  // Lets a container go, with its reference.
  static void ReleaseOwned(void* owned_block);

 private:
  struct Chunk;
  BencArena() = default;
  ~BencArena();
  void* Bump(size_t size);
  void Unref();

  std::atomic<int64_t> refs_{1};
  int64_t local_refs_ = 0;  // taken and dropped while open, by the reader's thread
  bool open_ = true;
  // The open chunk's free room (not with QV_POOL_PLAIN_NEW).
  [[maybe_unused]] char* cursor_ = nullptr;
  [[maybe_unused]] char* limit_ = nullptr;
  Chunk* chunks_ = nullptr;
  size_t next_chunk_ = 0;
};
