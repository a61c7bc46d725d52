// A finished profiler sample with the given numbers, for the tests of the
// sample lines and of the writer that puts them in its file.
#pragma once

#include <cstring>
#include <memory>

#include "foundation/Profiler.h"

inline ProfilerMessagePtr sample(uint64_t start, uint64_t end, uint64_t value, int32_t category,
                                 const char* text = nullptr) {
  auto m = std::make_shared<ProfilerMessage>(category, text, text ? strlen(text) : 0);
  m->start = start;
  m->end = end;
  m->value = value;
  return m;
}
