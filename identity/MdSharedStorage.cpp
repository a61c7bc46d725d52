// The shared key-value store of the master folder (see MdSharedStorage.h).
#include "identity/MdSharedStorage.h"

#include <string.h>

#include <vector>

#include "foundation/BencJson.h"
#include "foundation/FileUtil.h"
#include "foundation/bencoding.h"
#include "foundation/paths.h"
#include "foundation/qvlog.h"
#include "identity/MdRecordFile.h"

namespace {

constexpr uint32_t kMdLog = 0x2000;

}  // namespace

int MdSharedStorage::DataEntry::Load(const BencEntity& dict) {
  data.clear();
  // A missing or non-string "data" leaves the value empty; the result is always 0.
  const BencEntity* value = dict.is_dict() ? dict.find("data") : nullptr;
  if (value && value->is_string()) {
    size_t n = 0;
    const char* bytes = value->get_bytes(&n);
    data.assign(bytes, n);
  }
  return 0;
}

int MdSharedStorage::DataEntry::Save(BencEntity& dict) const {
  if (!dict.is_dict()) dict.init_dict();
  // Erasing first replaces an old "data" of any kind; other keys of the dictionary stay.
  dict.erase("data");
  dict.set_string("data", data.data(), static_cast<int64_t>(data.size()));
  return 0;
}

void MdSharedStorage::DataEntry::SetData(const qstring& text) {
  // An empty text is taken even when data is already empty, so setting "" still marks a new key
  // dirty and writes its file.
  if (!text.empty() && text == data) return;
  data = text;
  MarkDirty();
}

void MdSharedStorage::DataEntry::MarkErased() {
  // The entry keeps its data in the map until Save deletes the file and drops it.
  erased = true;
  MarkDirty();
}

bool MdSharedStorage::IsStorableKey(const qstring& key) { return IsRecordFileName(key); }

MdSharedStorage::DataEntry& MdSharedStorage::GetEntry(const qstring& key) {
  // try_emplace creates an entry only when the key is missing; an existing entry is returned
  // unchanged.
  auto [it, added] = entries_.try_emplace(key);
  if (added) {
    // Gives GetType() this store's area, so that RequestSave saves the right area.
    it->second.area = area_;
    // A new MdSerializable starts dirty; ClearDirty does not notify, so a lookup alone asks for no
    // save.
    it->second.ClearDirty();
  }
  return it->second;
}

bool MdSharedStorage::ApplyJsonChangeFailed(const char* text) {
  BencJson json(text, static_cast<int64_t>(strlen(text)));
  // The parse result is a list whose first element is the document; an empty list counts as a
  // parse failure.
  BencEntity* doc = json.result().is_list() && json.result().list_size() > 0 ? json.result().list_at(0) : nullptr;
  if (json.last_status() != 0 || !doc) {
    log_info(kMdLog | kLogDefaultBit, "MD: Failed to parse json string, error %d", json.last_status());
    return true;
  }
  // A top-level array, string or number fails.
  if (!doc->is_dict()) return true;
  for (const auto& [name, value] : *doc->dict_items()) {
    qstring key(name.begin(), static_cast<size_t>(name.size()));
    if (!IsStorableKey(key)) {
      log_info(kMdLog | kLogDefaultBit, "MD: a shared storage key that is no file name is refused");
      // One bad key stops the loop; members applied before it stay applied.
      return true;
    }
    if (value.is_string()) {
      size_t n = 0;
      const char* bytes = value.get_bytes(&n);
      // Creates the entry when it is missing; SetData marks it dirty and requests a save.
      GetEntry(key).SetData(qstring(bytes, n));
    } else if (value.type() == BENC_NONE || value.type() == BENC_NULL) {
      auto it = entries_.find(key);
      // A null for an unknown key creates no entry and counts as success.
      if (it != entries_.end()) it->second.MarkErased();
    } else {
      // A number, list or dictionary value fails.
      return true;
    }
  }
  return false;
}

void MdSharedStorage::ExportEntries(BencEntity& dict) const {
  if (!dict.is_dict()) dict.init_dict();
  for (const auto& [key, entry] : entries_) {
    // Erasing first replaces the key's old value; keys of the dictionary that are no entry stay.
    dict.erase(key.c_str());
    dict.set_string(key.c_str(), entry.data.data(), static_cast<int64_t>(entry.data.size()));
  }
}

qstring MdSharedStorage::ExportJson() const {
  BencEntity dict;
  dict.init_dict();
  ExportEntries(dict);
  return dict.to_json_string();
}

void MdSharedStorage::Load(const qstring& root, const qstring& dir) {
  // The first pass drops entries whose files vanished; the second pass reads the directory.
  for (auto it = entries_.begin(); it != entries_.end();) {
    // A change made here and not written yet is no key another device
    // deleted: it stays for the next save.
    const bool unsaved = it->second.IsDirty() && !it->second.erased;
    // An erased entry gets no protection: if its file is already gone, the entry is dropped and
    // nothing is left to delete.
    if (unsaved || is_regular_file(path_join(path_join(root, dir), it->first).c_str())) {
      ++it;
      continue;
    }
    log_info(kMdLog, "MD: [load localstorage] File %s doesn't exist, erase", it->first.c_str());
    it = entries_.erase(it);
  }
  qstring full = path_join(root, dir);
  std::vector<qstring> names;
  // When the directory is missing or cannot be listed, only the first pass takes effect.
  if (!is_directory(full.c_str()) || list_directory(names, full.c_str(), false) != 0) return;
  for (const qstring& name : names) {
    // Dot names such as ".sync" and other names that fail the key rule are skipped.
    if (!IsStorableKey(name)) continue;
    DataEntry& entry = GetEntry(name);
    // A value changed (or erased) here and not written yet is newer than
    // the file: it stays, and the next save writes it over the file.
    if (entry.IsDirty()) continue;
    BencEntity dict;
    // A file that cannot be read gives an empty value.
    if (!LoadBencodeFile(root, path_join(dir, name), &dict)) dict.init_dict();
    // Load does not mark the entry dirty, so a refreshed entry stays clean.
    entry.Load(dict);
  }
}

bool MdSharedStorage::Save(const qstring& root, const qstring& dir) {
  bool ok = true;
  for (auto it = entries_.begin(); it != entries_.end();) {
    qstring rel = path_join(dir, it->first);
    // Erased is checked before dirty. The entry leaves the map whatever DeleteRecordFile returns,
    // and that result does not change ok.
    if (it->second.erased) {
      log_info(kMdLog, "MD: [save localstorage] Remove file %s", it->first.c_str());
      DeleteRecordFile(root, rel);
      it = entries_.erase(it);
      continue;
    }
    if (it->second.IsDirty()) {
      BencEntity dict;
      // A fresh dictionary, not merged with the file as WriteRecordFile does, so the file holds
      // only "data".
      dict.init_dict();
      it->second.Save(dict);
      if (SaveBencodeFile(root, rel, dict)) {
        // The entry becomes clean only after a successful save; after a failure it stays dirty and
        // is written at the next save.
        it->second.ClearDirty();
      } else {
        log_info(kMdLog | kLogDefaultBit, "MD: [save localstorage] Failed to save file %s", it->first.c_str());
        ok = false;
      }
    }
    ++it;
  }
  return ok;
}
