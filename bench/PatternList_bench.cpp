// Matching 100,000 relative paths against the ignore list (built-ins, the
// default file's patterns and ten user patterns), against the C library's
// fnmatch over the same patterns and the same match rules. The fnmatch side
// gets its components split beforehand, so it is timed for matching alone.
#include <benchmark/benchmark.h>
#include <fnmatch.h>

#include <random>
#include <string>
#include <vector>

#include "files/SyncIgnoreList.h"

namespace {

// User patterns that mix plain names, globs with '*' and '?', one with a leading slash and one
// with two components, so several pattern forms are exercised.
const char* const kUserPatterns[] = {"build",    "*.o",  "*.pyc", "node_modules", "/dist",
                                     "docs/old", "tmp*", "*.sw?", ".git",         "*.bak"};

// An ignore list that never reads a file: built-ins, the default file's
// patterns, then the user's.
SyncIgnoreList& ignore_list() {
  // Built on the first call and never freed, so both benchmarks share one list that stays valid
  // until exit.
  static SyncIgnoreList* list = [] {
    auto* l = new SyncIgnoreList(qstring("/nonexistent-bench-root"), false);
    std::string text = SyncIgnoreList::kDefaultText;
    size_t start = 0;
    // Splits kDefaultText into lines. "<=" still takes a last line that has no newline: for
    // "a\nb", the passes take "a" (end 1), then "b" (end npos, so end becomes 3), then stop at
    // start 4. With a trailing newline, the last pass takes an empty line, which is skipped.
    while (start <= text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      // Empty lines and lines starting with '#' are not patterns.
      if (!line.empty() && line[0] != '#') l->AddPattern(qstring(line.c_str()));
      start = end + 1;
    }
    for (const char* p : kUserPatterns) l->AddPattern(p);
    return l;
  }();
  return *list;
}

struct Paths {
  std::vector<std::string> text;
  std::vector<std::vector<std::string>> components;
};

const Paths& paths() {
  // A fixed seed (7) gives every run and both benchmarks the same 100,000 paths.
  static Paths p = [] {
    // Mostly ordinary names, so that most paths are tested against every entry.
    const char* const dirs[] = {"src",     "lib",    "docs",     "old",    "photos", "2024", "a",
                                "include", "music",  "projects", "assets", "test",   "src",  "lib",
                                "build",   "vendor", "images",   "backup", "docs",   "notes"};
    const char* const stems[] = {"main", "report", "IMG_0042", "notes", "index",
                                 "x",    "readme", "Thumbs",   "data",  "~lock"};
    const char* const exts[] = {".cpp", ".h", ".txt",  ".jpg",  ".png", ".pdf", ".docx",
                                ".md",  "",   ".json", ".html", ".o",   ".swp", ".db"};
    std::mt19937 rng(7);
    Paths out;
    for (int i = 0; i < 100000; i++) {
      std::vector<std::string> c;
      // Depth is 1 to 6 components: depth-1 directory names, then one file name. For example,
      // rng() % 6 == 2 gives depth 3, such as "src/lib/main.cpp".
      int depth = 1 + static_cast<int>(rng() % 6);
      for (int d = 0; d + 1 < depth; d++) c.push_back(dirs[rng() % std::size(dirs)]);
      c.push_back(std::string(stems[rng() % std::size(stems)]) + exts[rng() % std::size(exts)]);
      std::string t;
      // Components are joined with '/' and there is no leading slash.
      for (const auto& s : c) t += (t.empty() ? "" : "/") + s;
      out.text.push_back(t);
      out.components.push_back(c);
    }
    return out;
  }();
  return p;
}

void BM_IgnoreListMatch(benchmark::State& state) {
  SyncIgnoreList& list = ignore_list();
  const Paths& p = paths();
  size_t matched = 0;
  for (auto _ : state) {
    // Reset on each iteration, so the counter reports the hits of a single pass over all paths.
    matched = 0;
    for (const std::string& t : p.text) matched += list.Matches(t.c_str());
  }
  state.counters["matched"] = static_cast<double>(matched);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(p.text.size()));
}
BENCHMARK(BM_IgnoreListMatch)->Unit(benchmark::kMillisecond);

void BM_FnmatchSamePatterns(benchmark::State& state) {
  struct Pattern {
    std::vector<std::string> components;
    bool single;
  };
  std::vector<Pattern> patterns;
  // The patterns are taken from the list's own entries, so fnmatch sees exactly the tokens the
  // list matches with.
  for (const PatternListEntry& e : ignore_list().GetEntries()) {
    Pattern p{{}, e.single_name};
    for (const qstring& c : e.tokens) p.components.emplace_back(c.c_str());
    patterns.push_back(p);
  }
  const Paths& p = paths();
  size_t matched = 0;
  for (auto _ : state) {
    matched = 0;
    for (const auto& comps : p.components) {
      bool hit = false;
      for (const Pattern& pat : patterns) {
        // A single-name entry matches if any component matches it. Any other entry must match the
        // path's leading components in order. A longer path still matches, so "docs/old" hits
        // "docs/old/x.md".
        if (pat.single) {
          for (const auto& c : comps)
            if (fnmatch(pat.components[0].c_str(), c.c_str(), 0) == 0) {
              hit = true;
              break;
            }
        } else if (comps.size() >= pat.components.size()) {
          hit = true;
          for (size_t i = 0; hit && i < pat.components.size(); i++)
            hit = fnmatch(pat.components[i].c_str(), comps[i].c_str(), 0) == 0;
        }
        // The first pattern that matches ends the search for this path.
        if (hit) break;
      }
      matched += hit;
    }
  }
  state.counters["matched"] = static_cast<double>(matched);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(p.text.size()));
}
BENCHMARK(BM_FnmatchSamePatterns)->Unit(benchmark::kMillisecond);

}  // namespace
