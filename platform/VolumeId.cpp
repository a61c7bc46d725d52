// Volume identifiers from the mount table and the UUID links of the device
// folder (see VolumeId.h).
#include "platform/VolumeId.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* kMountInfo = "/proc/self/mountinfo";
constexpr const char* kUuidDir = "/dev/disk/by-uuid";

std::string ReadSmallText(const char* path) {
  std::string text;
  FILE* f = fopen(path, "re");
  if (!f) return text;
  char buf[8192];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  fclose(f);
  return text;
}

std::string RealPathOf(const std::string& path) {
  char* r = realpath(path.c_str(), nullptr);
  if (!r) return std::string();
  std::string out = r;
  free(r);
  return out;
}

// The names of the UUID links with the real path each one leads to.
struct UuidLink {
  std::string name;
  std::string target;  // real path, "" when the link is dangling
  bool block = false;
  dev_t rdev = 0;
};

std::vector<UuidLink> ListUuidLinks(const char* dir) {
  std::vector<UuidLink> links;
  DIR* d = opendir(dir);
  if (!d) return links;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    UuidLink link;
    link.name = e->d_name;
    std::string path = std::string(dir) + "/" + e->d_name;
    link.target = RealPathOf(path);
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
      link.block = true;
      link.rdev = st.st_rdev;
    }
    links.push_back(std::move(link));
  }
  closedir(d);
  return links;
}

// Mount table fields escape space, tab, newline and backslash as "\ooo".
std::string Unescape(const std::string& field) {
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (size_t i = 0; i < field.size(); i++) {
    if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) && octal(field[i + 2]) && octal(field[i + 3])) {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// The mount sources of the mounts whose device number is `dev`.
std::vector<std::string> SourcesOfDevice(const std::string& mountinfo, dev_t dev) {
  std::vector<std::string> sources;
  char wanted[32];
  snprintf(wanted, sizeof wanted, "%u:%u", major(dev), minor(dev));
  size_t pos = 0;
  while (pos < mountinfo.size()) {
    size_t end = mountinfo.find('\n', pos);
    if (end == std::string::npos) end = mountinfo.size();
    std::string line = mountinfo.substr(pos, end - pos);
    pos = end + 1;

    std::vector<std::string> fields;
    size_t f = 0;
    while (f < line.size()) {
      size_t sp = line.find(' ', f);
      if (sp == std::string::npos) sp = line.size();
      if (sp > f) fields.push_back(line.substr(f, sp - f));
      f = sp + 1;
    }
    if (fields.size() < 3 || fields[2] != wanted) continue;
    // After the optional fields a lone "-" separates file-system type and source.
    for (size_t i = 6; i + 2 < fields.size(); i++) {
      if (fields[i] != "-") continue;
      sources.push_back(Unescape(fields[i + 2]));
      break;
    }
  }
  return sources;
}

}  // namespace

std::string GetVolumeUUIDFrom(const char* path, const char* mountinfo, const char* uuid_dir) {
  if (!path || !*path || !uuid_dir) return std::string();
  struct stat st;
  if (stat(path, &st) != 0) return std::string();
  std::vector<UuidLink> links = ListUuidLinks(uuid_dir);
  if (links.empty()) return std::string();

  // The usual case: the file system sits directly on the linked block device.
  for (const UuidLink& link : links)
    if (link.block && link.rdev == st.st_dev) return std::string(link.name.c_str());

  // File systems with their own device numbers (btrfs, device mapper views):
  // the mount table names the block device as the mount's source.
  for (const std::string& source : SourcesOfDevice(mountinfo ? mountinfo : "", st.st_dev)) {
    if (source.empty() || source[0] != '/') continue;
    std::string real = RealPathOf(source);
    struct stat sst;
    bool source_block = stat(source.c_str(), &sst) == 0 && S_ISBLK(sst.st_mode);
    for (const UuidLink& link : links) {
      if (!real.empty() && link.target == real) return std::string(link.name.c_str());
      if (source_block && link.block && link.rdev == sst.st_rdev) return std::string(link.name.c_str());
    }
  }
  return std::string();
}

std::string GetVolumeUUID(const char* path) {
  std::string mountinfo = ReadSmallText(kMountInfo);
  return GetVolumeUUIDFrom(path, mountinfo.c_str(), kUuidDir);
}
