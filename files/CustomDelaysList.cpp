// Reading the debounce-delay file and looking a path's delay up.
#include "files/CustomDelaysList.h"

#include "foundation/BencJson.h"
#include "foundation/bencoding.h"

CustomDelaysList::CustomDelaysList(const qstring& root) : PatternList(root, qstring(), true) { Init(root, true); }

void CustomDelaysList::Init(const qstring& root, bool read_from_file) {
  qstring path = root;
  path += "/FileDelayConfig";
  PatternList::Init(root, path, read_from_file);
}

// The file lies among the state files of the storage folder.
void CustomDelaysList::CreateDefaultFile() { WriteDefaultFile("{  }", true); }

void CustomDelaysList::Load(const char* text, size_t length) {
  delays_.clear();
  BencJson json(text, static_cast<int64_t>(length));
  if (json.last_status() != 0) return;
  const BencEntity* top = json.result().list_at(0);
  const BencDict* members = top ? top->dict_items() : nullptr;
  if (!members) return;
  for (const auto& member : *members) {
    // Delay patterns are matched without a root: no folder-only test applies.
    qstring pattern(member.first.bytes(), member.first.length());
    AddEntry(qstring(), pattern, true);
    const BencEntity& value = member.second;
    delays_[EntryCount() - 1] = value.is_int() ? value.as_int() : 0;
  }
}

int32_t CustomDelaysList::GetDelay(const char* path) {
  ScopedLock<RecursiveMutex> lock(mutex_);
  uint64_t position = 0;
  if (!Match(path, &position)) return 0;
  auto it = delays_.find(position);
  return it == delays_.end() ? 0 : it->second;
}
