// A path split at "/" into byte ranges of the original text, empty
// components dropped, without copying: for lookups that run on every scanned
// file (pattern matching, tree walks).
#pragma once

#include <cstddef>
#include <cstring>
#include <vector>

#include "foundation/PathVector.h"

struct NameSpan {
  const char* bytes;
  size_t length;
};

class PathSpans {
 public:
  explicit PathSpans(const char* path) {
    const char* p = path ? path : "";
    while (*p) {
      const char* end = strchr(p, '/');
      if (!end) end = p + strlen(p);
      if (end > p) push({p, static_cast<size_t>(end - p)});
      p = *end ? end + 1 : end;
    }
  }
  explicit PathSpans(const PathVector& path) {
    for (const qstring& c : path.tokens) push({c.data(), c.size()});
  }
  PathSpans(const PathSpans&) = delete;
  PathSpans& operator=(const PathSpans&) = delete;

  const NameSpan* data() const { return heap_.empty() ? inline_ : heap_.data(); }
  size_t size() const { return count_; }
  const NameSpan& operator[](size_t i) const { return data()[i]; }

 private:
  void push(NameSpan s) {
    if (count_ < kInline) {
      inline_[count_++] = s;
      return;
    }
    // Paths deeper than the inline room spill into the heap.
    if (heap_.empty()) heap_.assign(inline_, inline_ + kInline);
    heap_.push_back(s);
    count_++;
  }
  static constexpr size_t kInline = 64;
  NameSpan inline_[kInline];
  std::vector<NameSpan> heap_;
  size_t count_ = 0;
};
