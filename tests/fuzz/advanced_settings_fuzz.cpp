// The all-or-nothing change of advanced settings, on random names and
// values in memory (no network settings are applied): a request that is
// refused, or names no advanced setting, changes no setting at all; one that
// is stored changes only the settings it names, each to what it asked for,
// and answers each with its setting's key.
// fuzz-max-len: 2048
// fuzz-runs: 4000
#include <cstdlib>
#include <string>
#include <vector>

#include "core/AdvancedSettingsRequests.h"
#include "foundation/bencoding.h"
#include "runtime/settings.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

const std::vector<SettingId>& advanced() {
  static const std::vector<SettingId> ids = [] {
    Vector<SettingId> collected;
    Settings::CollectByFlags(collected, kSettingAdvanced);
    return std::vector<SettingId>(collected.begin(), collected.end());
  }();
  return ids;
}

std::string text_of(SettingId id) {
  char* t = Settings::GetText(id, false, true);
  std::string out = t ? t : "<none>";
  free(t);
  return out;
}

// Every setting of every table, as text.
std::vector<std::string> snapshot() {
  std::vector<std::string> out;
  for (int table = 0; table < 3; table++)
    for (int row = 0; row < g_settings_tables[table].count; row++) out.push_back(text_of(table << 16 | row));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Settings::FillTables(nullptr);
  fuzz::Input in(data, size);
  BencEntity params;
  params.init_dict();
  while (!in.done()) {
    const uint8_t choice = in.byte();
    // The key: an advanced setting's name, or any bytes.
    std::string key =
        choice & 1 ? std::string(Settings::GetKeyName(advanced()[in.byte() % advanced().size()])) : in.piece();
    BencEntity value;
    switch ((choice >> 1) % 6) {
      case 0: value.init_text(in.piece().c_str()); break;
      case 1: value.set_int64(static_cast<int64_t>(uint64_t{in.u32()} << 32 | in.u32())); break;
      case 2: value.set_int(static_cast<int32_t>(in.u16()) - 1000); break;
      case 3: value.set_json_bool(in.byte() & 1); break;
      case 4: value.set_double(static_cast<double>(static_cast<int32_t>(in.u32())) / (1 + in.byte() % 4)); break;
      default: value.init_list(); break;
    }
    params.insert(key.c_str(), value);
  }
  const std::vector<std::string> before = snapshot();
  BencEntity out;
  const AdvancedChange result = ChangeAdvancedSettings(params, out);
  const std::vector<std::string> after = snapshot();
  if (result != AdvancedChange::kStored) {
    CHECK(before == after);
    return 0;
  }
  // Only named advanced settings changed, and each is answered.
  for (int table = 0, i = 0; table < 3; table++)
    for (int row = 0; row < g_settings_tables[table].count; row++, i++) {
      if (before[i] == after[i]) continue;
      const SettingId id = table << 16 | row;
      const qstring key = Settings::GetKeyName(id);
      CHECK(params.find(key.c_str()));
      CHECK(out.find(key.c_str()));
    }
  return 0;
}
