// In-memory file bytes with an error code, the source handed to readers that
// work on whole files held in memory (the ZIP archive reader).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class DataContainer {
 public:
  virtual ~DataContainer() = default;
  // The bytes, null when empty.
  virtual const uint8_t* data() const = 0;
  virtual size_t size() const = 0;
  // 0 when the data is usable.
  virtual int error() const = 0;
};

class FileData : public DataContainer {
 public:
  FileData() = default;
  FileData(const void* bytes, size_t length, int error = 0)
      : bytes_(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + length), error_(error) {}
  // The whole file at `path`; on failure empty with the error number.
  static std::shared_ptr<FileData> load(const char* path);
  // As load, for one of the core's own files: a link under the name or
  // anything but a regular file gives kNotRegularFile (FileUtil.h).
  static std::shared_ptr<FileData> load_regular(const char* path);

  const uint8_t* data() const override { return bytes_.empty() ? nullptr : bytes_.data(); }
  size_t size() const override { return bytes_.size(); }
  int error() const override { return error_; }

 private:
  std::vector<uint8_t> bytes_;
  int error_ = 0;
};
