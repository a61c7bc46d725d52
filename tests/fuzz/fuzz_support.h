// What the fuzz targets share: the trap on a failed check, and the reading
// of an input as a row of choices and pieces. An input read past its end
// gives zeros and empty pieces, so every input is a whole script.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// A failed check names itself on standard error and traps.
#define CHECK(cond)                                                              \
  do {                                                                           \
    if (!(cond)) {                                                               \
      fprintf(stderr, "check failed at %s:%d: %s\n", __FILE__, __LINE__, #cond); \
      __builtin_trap();                                                          \
    }                                                                            \
  } while (0)

namespace fuzz {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool done() const { return at_ >= size_; }
  size_t left() const { return size_ - at_; }
  uint8_t byte() { return done() ? 0 : data_[at_++]; }
  uint32_t u16() { return uint32_t{byte()} << 8 | byte(); }
  uint32_t u32() { return u16() << 16 | u16(); }
  // Up to `n` bytes, fewer at the end.
  std::string bytes(size_t n) {
    if (n > left()) n = left();
    std::string out(reinterpret_cast<const char*>(data_ + at_), n);
    at_ += n;
    return out;
  }
  // A length byte (1 + b % 64) and that many bytes.
  std::string piece() { return done() ? std::string() : bytes(1 + byte() % 64); }
  std::string rest() { return bytes(left()); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// The whole input as pieces (see Input::piece): how a stream arrives cut.
inline std::vector<std::string> cut(const uint8_t* data, size_t size) {
  Input in(data, size);
  std::vector<std::string> pieces;
  while (!in.done()) pieces.push_back(in.piece());
  return pieces;
}

// A JSON text with its string escapes read ("\\u001f" as the byte 0x1f, a
// character past ASCII as '?'), so that a search for a text finds it only
// where a string holds it, not where an escape's digits run into it.
inline std::string json_unescaped(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char c = text[++i];
    if (c == 'u' && i + 4 < text.size()) {
      const unsigned long code = strtoul(text.substr(i + 1, 4).c_str(), nullptr, 16);
      out += code < 0x80 ? static_cast<char>(code) : '?';
      i += 4;
      continue;
    }
    switch (c) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      default: out += c; break;
    }
  }
  return out;
}

// Removes a file or a directory with everything in it.
inline void remove_tree(const std::string& path) {
  nftw(
      path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

// Fills `dir` with files named and filled by the input's remaining pieces,
// a name then its bytes. Only names a directory can hold are written: what
// another device could have left there.
inline void write_files_from(Input& in, const std::string& dir) {
  while (!in.done()) {
    std::string name = in.piece();
    std::string bytes = in.piece();
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
      continue;
    int fd = open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    if (fd < 0) continue;
    CHECK(write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
    close(fd);
  }
}

// A scratch directory of this process, made on first use:
// <dev/shm or /tmp>/qvfuzz-<name>-<pid>-XXXXXX. A fuzzing process ends
// without running exit handlers, so the directories of processes that have
// gone are removed here instead.
inline std::string scratch_directory(const char* name) {
  static std::string dir;
  if (!dir.empty()) return dir;
  const std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  const std::string prefix = std::string("qvfuzz-") + name + "-";
  if (DIR* d = opendir(base.c_str())) {
    while (struct dirent* e = readdir(d)) {
      std::string entry = e->d_name;
      if (entry.compare(0, prefix.size(), prefix) != 0) continue;
      long pid = strtol(entry.c_str() + prefix.size(), nullptr, 10);
      if (pid <= 0 || kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
      remove_tree(base + "/" + entry);
    }
    closedir(d);
  }
  std::string made = base + "/" + prefix + std::to_string(getpid()) + "-XXXXXX";
  CHECK(mkdtemp(&made[0]));
  dir = made;
  return dir;
}

}  // namespace fuzz
