// A key-value store the user's devices share through the master folder: one
// record file per key in the store's directory, read and changed by the
// interface as one JSON object. The master folder holds two of them (the
// interface's local storage and its commands).
#pragma once

#include <cstdint>
#include <map>

#include "foundation/templates.h"
#include "identity/MdSerializable.h"

class BencEntity;

class MdSharedStorage {
 public:
  // The value of one key; its file is written by the next save of the area.
  class DataEntry : public MdSerializable {
   public:
    int Load(const BencEntity& dict) override;
    int Save(BencEntity& dict) const override;
    uint32_t GetType() const override { return area; }
    // An equal non-empty text changes nothing; anything else is taken and
    // marks the entry dirty.
    void SetData(const qstring& text);
    // The key goes, with its file, at the next save.
    void MarkErased();

    qstring data;
    bool erased = false;
    uint32_t area = kMdAreaLocalStorage;
  };

  explicit MdSharedStorage(uint32_t area) : area_(area) {}

  // A key becomes a file name only when it is not empty, not "." or "..",
  // holds no "/" or NUL and does not begin with ".".
  static bool IsStorableKey(const qstring& key);
  // The key's entry, made empty and clean when missing.
  DataEntry& GetEntry(const qstring& key);
  // Applies a JSON object whose strings set keys and whose nulls erase them.
  // True when the change FAILED: a text that does not parse, no object, a
  // key that cannot be stored or a value of another kind (members before it
  // stay applied).
  bool ApplyJsonChangeFailed(const char* text);
  // Every key's data as a string of the dictionary, in key order.
  void ExportEntries(BencEntity& dict) const;
  qstring ExportJson() const;
  // Reads the store from the directory `dir` below `root`: keys whose file
  // went are dropped and files present create or refresh their keys; a key
  // changed here and not written yet keeps its value either way.
  void Load(const qstring& root, const qstring& dir);
  // Writes dirty keys and deletes erased ones. False when a write failed
  // (that key stays dirty and is tried again).
  bool Save(const qstring& root, const qstring& dir);
  const std::map<qstring, DataEntry>& Entries() const { return entries_; }

 private:
  uint32_t area_;
  std::map<qstring, DataEntry> entries_;
};
