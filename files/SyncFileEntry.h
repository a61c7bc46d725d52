// SyncFileEntry: the index record of one object of a synchronised folder (a
// file, folder, symbolic link, empty file or alternate stream) with its version,
// its content description, the local state of that content, its names and paths,
// and its three forms: the binary record of the folder database, the bencoded
// dictionary peers exchange (plain or encrypted), and the info hash.
//
// Entries are changed on the sync thread under the core lock. Every change that
// must reach the database sets `kDirty`; every change peers can see marks the
// entry's tree nodes so that the tree hashes are recomputed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "crypto/FolderKey.h"
#include "files/PlaceholderVersionInfo.h"
#include "foundation/PathVector.h"
#include "foundation/templates.h"
#include "transfer/FileId.h"

class BencEntity;
class SyncFileInfo;
class SyncHandle;
class SyncNode;
class SyncSecret;

class SyncFileEntry : public SignableEntry {
 public:
  // State: the low four bits of the state-and-type byte.
  enum State : uint8_t { kInvalid = 0, kCreated = 1, kDeleted = 2 };
  // Type: the high four bits.
  enum Type : uint8_t { kUnknown = 0, kFile = 1, kFolder = 2, kSymlink = 3, kEmpty = 4, kStream = 5 };
  enum Flag : uint16_t {
    kDlFailed = 0x001,       // the last download of this version failed
    kInvalidated = 0x002,    // the local content no longer matches this version
    kDirty = 0x004,          // changed since last written to the database
    kSelectedForDl = 0x008,  // selected for download (selective sync)
    kIgnored = 0x010,        // matched by the ignore list
    kFsError = 0x020,        // the last file-system operation on it failed
    kChangedOnDisk = 0x040,  // known to differ from the record
    kStreamInFile = 0x080,   // stream data kept in a stream file
    kLocked = 0x100,         // found locked on disk
    kPlaceholder = 0x200,    // present only as a placeholder file
    kRetired = 0x400,        // taken out of its tree; kept only so that checked references see it gone
  };
  static constexpr size_t kHashSize = 20;
  static constexpr size_t kUserSize = 32;
  static constexpr size_t kSignatureSize = 64;
  static constexpr size_t kMaxExtensionLength = 7;  // names on disk leave room for it
  // Peer paths: longest component (bytes) and deepest path accepted. A name
  // longer than the local file system holds is read, and gets a shorter name
  // on disk; the bound is above any name a file system keeps (255 UTF-16
  // units are up to 765 bytes), also as the Base32 text of its encryption.
  static constexpr size_t kMaxComponentLength = 2048;
  static constexpr size_t kMaxPathDepth = 256;

  // ---- construction (Algorithms of the file entry) ----
  // A default entry: state invalid, type unknown, owner this device, time the
  // seconds clock, flags dirty and selected, extension ".qvs".
  SyncFileEntry();
  // A new version of a file or stream with content.
  SyncFileEntry(const FolderKey& key, const PathVector& path, const qstring& root, const uint8_t file_hash[kHashSize],
                uint64_t pieces, uint64_t size, int type);
  // A new entry without content: folder, symlink (target read from disk),
  // empty file or empty stream.
  SyncFileEntry(const FolderKey& key, const PathVector& path, const qstring& root, int type);
  // An entry read from a peer's (or an older record's) bencoded form; a
  // dictionary that makes no valid entry leaves state invalid (see ReadBenc
  // for `refusal`).
  SyncFileEntry(const FolderKey& key, const qstring& root, BencEntity& dict, bool read_selection,
                qstring* refusal = nullptr);
  // A detached copy.
  SyncFileEntry(const SyncFileEntry& other);
  // An entry already attached to `node`, filled from `other`.
  SyncFileEntry(SyncNode* node, const SyncFileEntry& other);
  SyncFileEntry& operator=(const SyncFileEntry&) = delete;
  virtual ~SyncFileEntry();

  // ---- version changes (set dirty unless noted) ----
  void MarkCreated(const FolderKey& key);
  void MarkDeleted(const FolderKey& key);
  void SetTime(int64_t time);
  // Owner = this device, user = the key's user (zero for unmanaged keys).
  void SetOwnerAndUser(const FolderKey& key);
  // otime = the core's next event number; only for entries this device owns.
  void UpdateOwnerTime() override;
  // Attributes of the object on disk (not for streams): mtime, permissions
  // (0755 for folders and executables, else 0644), file id, link target.
  void UpdateFromFileInfo(const SyncFileInfo& info);
  void CopyFrom(const SyncFileEntry& other);
  void CopyLocalStateFrom(const SyncFileEntry& other);
  // Detached entries only: new path components, new info hash.
  void SetPath(const FolderKey& key, const PathVector& path);

  // ---- local state ----
  // `bitfield` holds `length` bytes; only that many are ever read (the rest of
  // the stored bitfield is zero-filled).
  bool UpdateHavePieces(uint64_t count, const uint8_t* bitfield, size_t length);
  // Without dirty; false when unchanged.
  bool SetHaveCount(uint64_t count);
  void MarkDownloadFinished();
  void SetInvalidated(bool on);
  void SetSelectedForDownload(bool on);
  void SetPlaceholder(bool on);
  void SetIgnored(bool on);
  void SetStreamInFile(bool on);
  void SetFileId(const FileId& id);
  void ClearFileId();
  // Removes the transfer session's loaded transfer of this info hash; true
  // when there was one.
  bool RemoveLoadedTorrent();
  void SetPlaceholderInfo(const PlaceholderVersionInfo& value);
  void CopyPlaceholderInfoFrom(const SyncFileEntry& other);
  void ClearPlaceholderInfo();
  // At most 7 characters (a longer one from an internal caller is fatal).
  void SetPlaceholderExtension(const char* extension);
  // The placeholder suffix of the logical path (GetPlaceholderSuffix).
  void UpdatePlaceholderExtension();
  // Stores the 64 bytes and sets dirty.
  void SetSignature(const uint8_t signature[kSignatureSize]) override;

  // ---- queries ----
  int GetState() const { return state_type_ & 0x0F; }
  int GetType() const { return state_type_ >> 4; }
  int GetEffectiveState() const;
  bool IsCreated() const { return GetEffectiveState() == kCreated; }
  bool IsSelectedForDownload() const;
  bool IsDownloaded() const;
  bool IsWantedForDownload() const;
  bool IsOwnedByThisDevice() const;
  // Both attached: equal sync names and equal paths on disk.
  bool IsSameEntry(const SyncFileEntry& other) const;
  // The object on disk differs from what this system last wrote for it.
  bool IsModifiedOnDisk(const SyncFileInfo& info) const;
  // Sets the path's times (and a file's permissions) from the entry; a
  // stream writes its file's. Volumes that keep no permissions do not fail it.
  bool WriteAttributesToDisk(const char* path, bool clear_placeholder_info);
  // The path on disk certainly does not exist.
  bool IsMissingOnDisk() const;
  // A handle of the entry's kind on its path (not opened); a link's handle
  // holds the link content.
  std::shared_ptr<SyncHandle> CreateHandle() const;
  bool HasContent() const { return (GetType() == kFile || GetType() == kStream) && size_ > 0; }

  uint16_t GetFlags() const { return flags_; }
  bool HasFlag(uint16_t f) const { return (flags_ & f) != 0; }
  // Raw flag changes for the controller (dirty, dl_failed, locked, ...).
  void SetFlag(uint16_t f, bool on) { flags_ = on ? (flags_ | f) : (flags_ & ~f); }
  int32_t GetAvailabilityIndex() const { return availability_index_; }
  void SetAvailabilityIndex(int32_t index) { availability_index_ = index; }
  SyncNode* GetNode() const { return node_; }
  SyncNode* GetEncryptedNode() const { return encrypted_node_; }
  void SetEncryptedNode(SyncNode* node) { encrypted_node_ = node; }
  const qstring& GetLinkContent() const { return link_content_; }
  const uint8_t* GetInfoHash() const { return info_hash_; }
  const uint8_t* GetFileHash() const { return file_hash_; }
  uint64_t GetSize() const { return size_; }
  int64_t GetTime() const override { return time_; }
  int64_t GetMTime() const { return mtime_; }
  const PlaceholderVersionInfo& GetPlaceholderInfo() const { return pvi_; }
  uint64_t GetPieceCount() const { return piece_count_; }
  uint64_t GetHaveCount() const { return have_count_; }
  const Vector<uint8_t>& GetHaveBitfield() const { return have_bitfield_; }
  const uint8_t* GetOwner() const { return owner_; }
  int64_t GetOTime() const { return otime_; }
  Vector<uint8_t> GetUser() const;
  const uint8_t* GetUserBytes() const override { return user_; }
  uint32_t GetPerm() const { return perm_; }
  const FileId& GetFileId() const { return file_id_; }
  qstring GetPlaceholderExtension() const { return qstring(placeholder_ext_); }
  const uint8_t* GetSignature() const override { return signature_; }
  const Vector<uint8_t>* GetExtraFields() const { return extra_fields_.get(); }
  const Vector<uint8_t>* GetEncryptedPart() const { return encrypted_part_.get(); }
  // The parent's entry through the node; null when detached or top level.
  SyncFileEntry* GetParent() const;

  static const char* StateName(int state);
  static const char* TypeName(int type);
  // A JSON text of the entry's fields for log lines.
  qstring Describe() const;

  // ---- names and paths ----
  qstring GetName() const;
  // The stored name on disk (node's or entry's), or null.
  const char* GetStoredNameOnDisk() const;
  qstring GetNameOnDisk() const;
  // Null for a detached entry without components.
  const char* GetNameOnDiskCStr() const;
  void SetNameOnDisk(const char* name);
  void ClearNameOnDisk();
  void AttachToNode(SyncNode* node);
  // Lets go of the tree's nodes, keeping the path, root and name on disk
  // they gave.
  void DetachFromNode();
  // Sync names joined by "/" (the key of the database and of merges).
  qstring GetLogicalPath() const;
  qstring GetPath() const override;
  qstring GetRelativePath() const;
  qstring GetRootPath() const;
  qstring GetStoredRootPath() const;
  PathVector GetPathVector() const;
  qstring GetPlaceholderPath() const;
  qstring AppendPlaceholderExtension(const char* path) const;
  qstring GetLocalPath() const;
  // SHA-1 over the sync names (each with its zero byte), as 40 hex digits.
  qstring GetHashName() const;
  // root + "/.sync/" + hash name + suffix (the name as written).
  qstring RuzOzurDirFilePath(const char* suffix) const;
  qstring GetTempPath() const { return RuzOzurDirFilePath(".SyncTemp"); }
  qstring GetOldPath() const { return RuzOzurDirFilePath(".SyncOld"); }
  qstring GetPartPath() const { return RuzOzurDirFilePath(".SyncPart"); }
  qstring GetStreamFilePath() const;
  qstring GetPlaceholderFilePath() const;

  // ---- info hash and encrypted names ----
  void CalcInfoHash(const FolderKey& key);
  // Moves on whenever any entry of the process takes an info hash or a tree
  // places an entry: look-ups by info hash trust an index built since the
  // last move.
  static uint64_t InfoHashGeneration();
  static void NoteInfoHashChange();
  // One component with the folder's 16-byte encryption key; `iv` is empty for
  // the first component of a path and chains the next ones. Empty on failure.
  static qstring EncryptName(const qstring& name, const uint8_t key[16], Vector<uint8_t>& iv);
  // The reverse; false when the text does not decrypt to a name (a name
  // holding a zero byte included).
  static bool DecryptName(const char* text, size_t length, const uint8_t key[16], Vector<uint8_t>& iv,
                          Vector<uint8_t>& name);
  PathVector GetEncryptedPathVector(const SyncSecret& secret) const;

  // ---- bencoded form ----
  // The encrypted form (with the key's secret) or the plain form.
  void Serialize(BencEntity& dict, bool encrypt, const FolderKey& key) const;
  // `secret` null: the plain form.
  void WriteBenc(BencEntity& dict, bool encrypt, const SyncSecret* secret) const;
  // {"main": form, "sig": signature, "have": have count}.
  void SerializeSigned(BencEntity& outer, bool encrypt, const FolderKey& key) const;
  void WriteSignedForm(BencEntity& dict, bool encrypted, const FolderKey& key) const override {
    Serialize(dict, encrypted, key);
  }
  // SHA-1 of the bencoded plain / encrypted form.
  void GetEntryHash(uint8_t out[kHashSize]) const;
  void GetEncryptedEntryHash(const SyncSecret& secret, uint8_t out[kHashSize]) const;
  // Fills the entry from {"main": ..., ...}; every failure leaves state
  // invalid. The line that says why is logged, or, when `refusal` is given,
  // put there for the caller to report.
  void ReadBenc(const FolderKey& key, const BencEntity& outer, bool read_selection, qstring* refusal = nullptr);

  // ---- binary form ----
  // The record of the folder database: header and tagged fields.
  void WriteBinary(Vector<uint8_t>& out) const;
  // Reads a record (or an older bencoded row) into a fresh entry. The two
  // node entry hashes stored with it are copied out when present (the flags
  // say which). False when the bytes are neither.
  static bool Construct(SyncFileEntry& entry, const uint8_t* bytes, size_t length, const FolderKey& key,
                        bool read_selection, uint8_t plain_hash[kHashSize], bool* has_plain_hash,
                        uint8_t encrypted_hash[kHashSize], bool* has_encrypted_hash);
  static bool ConstructPath(SyncFileEntry& entry, const uint8_t* bytes, size_t length);

 private:
  void MarkNodesChanged();
  void SetAvailabilityChangedOnNodes();
  void SetState(int state) { state_type_ = static_cast<uint8_t>((state_type_ & 0xF0) | (state & 0x0F)); }
  void SetType(int type) { state_type_ = static_cast<uint8_t>((state_type_ & 0x0F) | ((type & 0x0F) << 4)); }
  void SetDirty() { flags_ |= kDirty; }
  void EmptyPieces();
  // The sync names, top level first (node chain or path components).
  bool CollectComponents(std::vector<qstring>& out) const;
  // The steps of ReadBenc, each on the read's state; false ends the read.
  struct BencReading;
  bool ReadBencSealed(const FolderKey& key, BencReading& r);
  bool ReadBencPath(const BencEntity& list, BencReading& r);
  bool ReadBencVersion(BencReading& r);
  bool ReadBencContent(BencReading& r);
  void ReadBencLocalState(const BencReading& r, bool read_selection);

  int32_t availability_index_ = -1;
  SyncNode* node_ = nullptr;
  SyncNode* encrypted_node_ = nullptr;
  std::unique_ptr<PathVector> path_;       // only while detached
  std::unique_ptr<qstring> root_path_;     // only while detached
  std::unique_ptr<qstring> name_on_disk_;  // only while detached, when it differs
  qstring link_content_;
  uint8_t info_hash_[kHashSize] = {};
  uint8_t file_hash_[kHashSize] = {};
  uint64_t size_ = 0;
  int64_t time_ = 0;
  int64_t mtime_ = -1;
  PlaceholderVersionInfo pvi_;
  uint64_t piece_count_ = 0;
  uint64_t have_count_ = 0;
  Vector<uint8_t> have_bitfield_;
  uint8_t owner_[kHashSize] = {};
  int64_t otime_ = 0;
  uint8_t user_[kUserSize] = {};
  uint32_t perm_ = 0;
  std::unique_ptr<Vector<uint8_t>> extra_fields_;  // bencoded unknown keys
  uint8_t state_type_ = 0;
  FileId file_id_;
  char placeholder_ext_[kMaxExtensionLength + 1] = ".qvs";
  uint16_t flags_ = kDirty | kSelectedForDl;
  uint8_t signature_[kSignatureSize] = {};
  std::unique_ptr<Vector<uint8_t>> encrypted_part_;  // kept verbatim from a peer
};

// The sync names from the top level down to `node` (the root not included).
PathVector MakeNodePathVector(const SyncNode* node);

// A checked reference held by jobs and messages: valid while the entry still
// has the time, otime and owner it had when the reference was set, and has
// not been taken out of its tree.
class SyncFileEntryRef {
 public:
  SyncFileEntryRef() = default;
  explicit SyncFileEntryRef(SyncFileEntry* entry);
  void Set(SyncFileEntry* entry);
  bool IsValid() const;
  SyncFileEntry* Get() const;
  bool IsNull() const;

 private:
  SyncFileEntry* entry_ = nullptr;
  int64_t time_ = -1;
  int64_t otime_ = 0;
  uint64_t owner_tail_ = 0;  // the owner's last 8 bytes
};
