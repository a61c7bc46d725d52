// The settings file tests' fixture: the file in the test's storage folder,
// read raw and as the general reader sees it, written through the guarded
// writer, and loaded the way start-up loads it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

#include "foundation/GuardedFile.h"
#include "foundation/bencoding.h"
#include "tests/common/file_io.h"
#include "tests/runtime/settings_support.h"

class SettingsFileTest : public SettingsTest {
 protected:
  std::string file() const { return dir / "settings.dat"; }

  std::string raw_file() const { return read_file(file()); }

  // The file as the general reader sees it (guard key included).
  BencEntity read_back() const {
    std::string bytes = raw_file();
    BencEntity d;
    EXPECT_EQ(d.parse(bytes.data(), bytes.data() + bytes.size()), bytes.data() + bytes.size());
    return d;
  }

  std::set<std::string> keys_of(const BencEntity& d) const {
    std::set<std::string> keys;
    if (const BencDict* items = d.dict_items())
      for (const auto& item : *items) keys.insert(std::string(item.first.bytes(), item.first.length()));
    return keys;
  }

  // Writes a dictionary as the file, through the guarded writer.
  void write_file(const BencEntity& d) {
    size_t n = 0;
    char* data = d.serialize(&n);
    ASSERT_TRUE(save_file_guarded(
        file().c_str(), data, n, [](const void*, size_t, void*) { return true; }, nullptr));
    free(data);
  }

  void load() {
    Settings::Load();
    Settings::MarkLoaded();
  }
};
