// Wildcard matching as a set of live pattern positions advanced one text byte
// at a time (a position on "*" stays live and also enables the next one).
#include "foundation/Wildcard.h"

#include <cstring>
#include <vector>

#include "foundation/templates.h"

namespace {

struct PositionSet {
  Vector<int32_t> list;
  std::vector<uint32_t>* marks;  // generation of the last insertion per position
  uint32_t generation = 0;

  // Adds p and, across "*", the positions after it.
  void add(const char* pattern, int32_t m, int32_t p) {
    for (;;) {
      if ((*marks)[p] == generation) return;
      (*marks)[p] = generation;
      list.push_back(p);
      if (p < m && pattern[p] == '*')
        p++;
      else
        return;
    }
  }
};

}  // namespace

bool wildcard_match(const char* pattern, const char* text) {
  if (!pattern) pattern = "";
  if (!text) text = "";
  int32_t m = static_cast<int32_t>(strlen(pattern));
  std::vector<uint32_t> marks(static_cast<size_t>(m) + 1, 0);
  PositionSet cur{{}, &marks, 1};
  PositionSet next{{}, &marks, 2};
  cur.list.reserve(64);
  next.list.reserve(64);
  cur.add(pattern, m, 0);
  uint32_t generation = 2;
  for (const unsigned char* t = reinterpret_cast<const unsigned char*>(text); *t; t++) {
    if (cur.list.empty()) return false;
    next.list.clear();
    next.generation = ++generation;
    for (int32_t p : cur.list) {
      if (p >= m) continue;
      unsigned char pc = static_cast<unsigned char>(pattern[p]);
      if (pc == '*')
        next.add(pattern, m, p);
      else if (pc == '?' || pc == *t)
        next.add(pattern, m, p + 1);
    }
    std::swap(cur.list, next.list);
    cur.generation = next.generation;
  }
  for (int32_t p : cur.list)
    if (p == m) return true;
  return false;
}
