// Test archives written with minizip, for the tests of both ZIP readers.
#pragma once

#include <gtest/gtest.h>
#include <minizip/zip.h>

#include <string>
#include <vector>

// Writes an archive with minizip: each entry (name, text, method).
struct EntrySpec {
  std::string name;
  std::string text;
  int method = 0;  // 0 stored, Z_DEFLATED compressed
};
inline void write_zip(const std::string& path, const std::vector<EntrySpec>& entries) {
  zipFile z = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  ASSERT_NE(z, nullptr);
  for (const EntrySpec& e : entries) {
    zip_fileinfo info = {};
    ASSERT_EQ(
        zipOpenNewFileInZip(z, e.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, e.method, e.method ? 9 : 0),
        ZIP_OK);
    ASSERT_EQ(zipWriteInFileInZip(z, e.text.data(), static_cast<unsigned>(e.text.size())), ZIP_OK);
    ASSERT_EQ(zipCloseFileInZip(z), ZIP_OK);
  }
  ASSERT_EQ(zipClose(z, nullptr), ZIP_OK);
}
