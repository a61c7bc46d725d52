// The base of every record the master folder keeps as a file of its own: a
// dirty flag, and the reading and writing of the record's keys in one
// bencoded dictionary. A record that becomes dirty asks the current master
// folder to save its area.
#pragma once

#include <cstdint>

class BencEntity;

// The master folder's areas: each is loaded and saved as a whole.
enum MdArea : uint32_t {
  kMdAreaDevices = 0,
  kMdAreaFolders = 1,
  kMdAreaIdentities = 3,
  kMdAreaNotifications = 4,
  kMdAreaLocalStorage = 5,
  kMdAreaCommands = 6,
  kMdAreaCount = 7,
};

class MdSerializable {
 public:
  virtual ~MdSerializable() = default;

  // Fills the record from a dictionary: 0 on success.
  virtual int Load(const BencEntity& dict) = 0;
  virtual int LoadDiff(const BencEntity& /*main*/, const BencEntity& /*diff*/) { return 0; }
  // Replaces the record's own keys in the dictionary; other keys stay.
  virtual int Save(BencEntity& dict) const = 0;
  virtual int SaveDiff(const BencEntity& /*main*/, BencEntity& /*diff*/) const { return 0; }
  virtual uint32_t GetType() const = 0;

  bool IsDirty() const { return dirty_; }
  void MarkDirty();
  void ClearDirty() { dirty_ = false; }
  void SetDirty(bool dirty);

 private:
  void Notify() const;

  bool dirty_ = true;
};
