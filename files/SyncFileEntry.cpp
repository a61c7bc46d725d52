// File entries: construction, version changes, local content state, queries,
// the debug description and the checked entry reference. Names and paths,
// the info hash, and the binary and bencoded forms live in their own files.
#include "files/SyncFileEntry.h"

#include <cstring>

#include "files/PlaceholderNames.h"
#include "files/SyncNode.h"
#include "foundation/Clock.h"
#include "foundation/FileUtil.h"
#include "foundation/FoundationSettings.h"
#include "foundation/bencoding.h"
#include "foundation/qvlog.h"
#include "runtime/CoreLock.h"
#include "runtime/EventCounter.h"
#include "runtime/NetworkLock.h"
#include "transfer/TorrentFile.h"
#include "transfer/TorrentSession.h"

namespace {

constexpr uint32_t kLogFiles = 0x2;

void this_device(uint8_t out[20]) { foundation_settings::peer_id(out); }

}  // namespace

// ---------------------------------------------------------------------------
// Construction

SyncFileEntry::SyncFileEntry() : time_(seconds_clock()) { this_device(owner_); }

// Sets the default fields first, then zeroes the owner so that SetOwnerAndUser finds it differs
// from this device, writes owner and user, and marks the nodes. CalcInfoHash and
// UpdatePlaceholderExtension run last so that they see the final path and type.
SyncFileEntry::SyncFileEntry(const FolderKey& key, const PathVector& path, const qstring& root,
                             const uint8_t file_hash[kHashSize], uint64_t pieces, uint64_t size, int type)
    : SyncFileEntry() {
  path_ = std::make_unique<PathVector>(path);
  root_path_ = std::make_unique<qstring>(root);
  // A null `file_hash` leaves the zero-initialised hash in place.
  if (file_hash) memcpy(file_hash_, file_hash, kHashSize);
  piece_count_ = pieces;
  size_ = size;
  memset(owner_, 0, sizeof owner_);
  SetState(kCreated);
  SetType(type);
  qv_assert(type == kFile || type == kStream);
  SetOwnerAndUser(key);
  CalcInfoHash(key);
  UpdatePlaceholderExtension();
}

// Builds an entry without content. Kinds other than kFile pass the assertion, so a stream built
// here is an empty stream.
SyncFileEntry::SyncFileEntry(const FolderKey& key, const PathVector& path, const qstring& root, int type)
    : SyncFileEntry() {
  path_ = std::make_unique<PathVector>(path);
  root_path_ = std::make_unique<qstring>(root);
  memset(owner_, 0, sizeof owner_);
  SetState(kCreated);
  SetType(type);
  qv_assert(type != kFile);
  if (type == kSymlink) {
    // The target is read through GetPath, which is the root joined with the path just stored, so
    // path_ and root_path_ must be set before this point.
    qstring on_disk = GetPath();
    int error = 0;
    link_content_ = read_link(on_disk.c_str(), &error);
    // On a readlink failure the entry stays invalid and returns early. SetOwnerAndUser and
    // CalcInfoHash never run, so the owner and info hash stay zero.
    if (error != 0) {
      link_content_.clear();
      SetState(kInvalid);
      log_debug(kLogFiles, "SyncFileEntry: Unable to readlink for \"%s\", error = %d", on_disk.c_str(), error);
      return;
    }
  }
  SetOwnerAndUser(key);
  CalcInfoHash(key);
  UpdatePlaceholderExtension();
}

// No path is stored here. ReadBenc fills path, version and content from the dictionary, and then
// the extension is derived from that path.
SyncFileEntry::SyncFileEntry(const FolderKey& key, const qstring& root, BencEntity& dict, bool read_selection,
                             qstring* refusal)
    : SyncFileEntry() {
  root_path_ = std::make_unique<qstring>(root);
  ReadBenc(key, dict, read_selection, refusal);
  UpdatePlaceholderExtension();
}

// With node_ still null, CopyFrom also gives the copy its own path and root, so the copy is
// detached.
SyncFileEntry::SyncFileEntry(const SyncFileEntry& other) : SyncFileEntry() { CopyFrom(other); }

// node_ is set before CopyFrom, so CopyFrom leaves path and root alone (an attached entry takes
// them from its node) and marks this node changed.
SyncFileEntry::SyncFileEntry(SyncNode* node, const SyncFileEntry& other) : SyncFileEntry() {
  node_ = node;
  CopyFrom(other);
}

SyncFileEntry::~SyncFileEntry() {
  availability_index_ = -1;
  otime_ = 0;
}

// ---------------------------------------------------------------------------
// Nodes

void SyncFileEntry::MarkNodesChanged() {
  // Both the plain and the encrypted tree hold the entry, so both must recompute their hashes.
  if (node_) node_->MarkEntryChanged();
  if (encrypted_node_) encrypted_node_->MarkEntryChanged();
}

void SyncFileEntry::SetAvailabilityChangedOnNodes() {
  if (node_) node_->SetAvailabilityChanged(true);
  if (encrypted_node_) encrypted_node_->SetAvailabilityChanged(true);
}

// Gives null for a detached entry and for a node without a parent.
SyncFileEntry* SyncFileEntry::GetParent() const { return node_ && node_->parent ? node_->parent->entry : nullptr; }

// ---------------------------------------------------------------------------
// Version changes

void SyncFileEntry::MarkCreated(const FolderKey& key) {
  // SetOwnerAndUser marks the nodes only when owner or user change. The closing MarkNodesChanged
  // marks them even when this device already owned the version.
  SetState(kCreated);
  time_ = seconds_clock();
  SetDirty();
  SetOwnerAndUser(key);
  MarkNodesChanged();
}

void SyncFileEntry::MarkDeleted(const FolderKey& key) {
  SetState(kDeleted);
  time_ = seconds_clock();
  // A deleted entry can no longer be a placeholder file.
  flags_ &= ~kPlaceholder;
  SetDirty();
  SetOwnerAndUser(key);
  MarkNodesChanged();
  // HasContent depends on type and size, not on state, so it still holds after SetState(kDeleted).
  // The held pieces, placeholder info and any loaded transfer are dropped.
  if (HasContent()) {
    SetHaveCount(0);
    have_bitfield_.free();
    pvi_ = PlaceholderVersionInfo();
    RemoveLoadedTorrent();
  }
  ClearFileId();
}

void SyncFileEntry::SetTime(int64_t time) {
  // An equal time changes nothing: no dirty flag and no node marking.
  if (time == time_) return;
  time_ = time;
  SetDirty();
  MarkNodesChanged();
}

void SyncFileEntry::SetOwnerAndUser(const FolderKey& key) {
  uint8_t user[kUserSize] = {};
  // Managed folders name the user of each version: the access list checks
  // its signature against that user's keys.
  Vector<uint8_t> key_user = key.GetUserId();
  // Any other length, including an empty id, leaves the user all zero. For example, a 16-byte id
  // gives a zero user.
  if (key_user.size() == int64_t(kUserSize)) memcpy(user, key_user.begin(), kUserSize);
  uint8_t me[kHashSize];
  this_device(me);
  // Dirty and node marking happen only on a real change. Calling this again with the same key and
  // device does nothing.
  if (memcmp(owner_, me, kHashSize) != 0 || memcmp(user_, user, kUserSize) != 0) {
    memcpy(owner_, me, kHashSize);
    memcpy(user_, user, kUserSize);
    SetDirty();
    MarkNodesChanged();
  }
}

void SyncFileEntry::UpdateOwnerTime() {
  // Only the owner may move its counter on: a foreign version signed with
  // our counter would be a different version under the old signature.
  qv_assert_fatal(IsOwnedByThisDevice());
  // The value comes from EventCounter::Next, so each call gives the entry a fresh owner time.
  otime_ = EventCounter::Next();
  log_debug(kLogFiles, "SyncFileEntry: Set owner time for entry \"%s\" to %Lu", GetPath().c_str(), otime_);
  SetDirty();
  MarkNodesChanged();
}

void SyncFileEntry::CopyFrom(const SyncFileEntry& other) {
  // A copy onto itself returns at once. Without this check, the unique_ptr resets below would
  // destroy the source while it is read.
  if (this == &other) return;
  if (!node_) {
    // A detached target of an attached source gets its path from the source's relative path. The
    // last component is replaced with the source's name.
    if (other.node_) {
      root_path_ = std::make_unique<qstring>(other.GetRootPath());
      auto path = std::make_unique<PathVector>();
      qstring relative = other.GetRelativePath();
      if (!relative.empty()) {
        path->split(relative);
        path->absolute = false;
        if (!path->tokens.empty()) path->tokens.back() = other.GetName();
      }
      path_ = std::move(path);
    } else {
      path_ = other.path_ ? std::make_unique<PathVector>(*other.path_) : nullptr;
      root_path_ = other.root_path_ ? std::make_unique<qstring>(*other.root_path_) : nullptr;
    }
  }
  // The name on disk is copied only when the source has one. Otherwise this entry keeps its own,
  // unlike CopyLocalStateFrom, which clears it.
  if (const char* on_disk = other.GetStoredNameOnDisk()) SetNameOnDisk(on_disk);

  link_content_ = other.link_content_;
  memcpy(info_hash_, other.info_hash_, kHashSize);
  // The info hash may have changed, so the generation moves on and look-ups by info hash rebuild
  // their index.
  NoteInfoHashChange();
  memcpy(file_hash_, other.file_hash_, kHashSize);
  size_ = other.size_;
  time_ = other.time_;
  mtime_ = other.mtime_;
  piece_count_ = other.piece_count_;
  SetHaveCount(other.have_count_);
  have_bitfield_ = other.have_bitfield_;
  memcpy(owner_, other.owner_, kHashSize);
  state_type_ = other.state_type_;
  perm_ = other.perm_;
  // The low ten bits (kDlFailed through kPlaceholder) come from `other`, and kRetired and any
  // higher bits stay. For example, this 0x404 and other 0x008 give 0x400 | 0x008 = 0x408: kDirty
  // is taken from the source, not set.
  flags_ = static_cast<uint16_t>((flags_ & ~0x3FFu) | (other.flags_ & 0x3FFu));
  pvi_ = other.pvi_;
  memcpy(signature_, other.signature_, kSignatureSize);
  memcpy(placeholder_ext_, other.placeholder_ext_, sizeof placeholder_ext_);
  otime_ = other.otime_;
  memcpy(user_, other.user_, kUserSize);
  file_id_ = other.file_id_;
  // Extra fields and the encrypted part are replaced only when the source has them. Otherwise this
  // entry's own are kept.
  if (other.extra_fields_) extra_fields_ = std::make_unique<Vector<uint8_t>>(*other.extra_fields_);
  if (other.encrypted_part_) encrypted_part_ = std::make_unique<Vector<uint8_t>>(*other.encrypted_part_);

  // Always marked, also when this node's entry hash was already stale, so
  // that every ancestor learns of the change.
  for (SyncNode* n : {node_, encrypted_node_}) {
    if (!n) continue;
    n->flags &= static_cast<uint8_t>(~SyncNode::kEntryHashStale);
    n->MarkEntryChanged();
  }
}

// Copies only what this device knows about its copy of the content, not the version. Selection is
// set before the placeholder flag, so SetPlaceholder(true) finds the entry already deselected and
// its assertion holds.
void SyncFileEntry::CopyLocalStateFrom(const SyncFileEntry& other) {
  SetPlaceholderInfo(other.pvi_);
  SetSelectedForDownload(other.IsSelectedForDownload());
  SetHaveCount(other.have_count_);
  SetPlaceholder(other.HasFlag(kPlaceholder));
  if (const char* on_disk = other.GetStoredNameOnDisk())
    SetNameOnDisk(on_disk);
  else
    ClearNameOnDisk();
  have_bitfield_ = other.have_bitfield_;
  file_id_ = other.file_id_;
  // The mask leaves kDirty, kPlaceholder and kRetired as they are. kPlaceholder was set through
  // SetPlaceholder above, and dirty is set just below.
  const uint16_t local =
      kDlFailed | kInvalidated | kSelectedForDl | kIgnored | kFsError | kChangedOnDisk | kStreamInFile | kLocked;
  flags_ = static_cast<uint16_t>((flags_ & ~local) | (other.flags_ & local));
  SetDirty();
}

void SyncFileEntry::SetPath(const FolderKey& key, const PathVector& path) {
  // An attached entry takes its path from its node, so it refuses and leaves the path unchanged.
  if (node_) {
    assert_failed(__FILE__, __LINE__);
    return;
  }
  path_ = std::make_unique<PathVector>(path);
  CalcInfoHash(key);
  SetDirty();
  MarkNodesChanged();
}

// ---------------------------------------------------------------------------
// Local state

void SyncFileEntry::EmptyPieces() {
  SetHaveCount(0);
  have_bitfield_.free();
  pvi_ = PlaceholderVersionInfo();
}

// Changes neither the dirty flag nor the database. It only tells the nodes that availability
// moved, and only when the count differs.
bool SyncFileEntry::SetHaveCount(uint64_t count) {
  if (count == have_count_) return false;
  have_count_ = count;
  SetAvailabilityChangedOnNodes();
  return true;
}

bool SyncFileEntry::UpdateHavePieces(uint64_t count, const uint8_t* bitfield, size_t length) {
  // A count of zero is always accepted. A nonzero count is refused unless the entry is effectively
  // created and selected.
  if (count != 0 && (GetEffectiveState() != kCreated || !IsSelectedForDownload())) {
    log_debug(kLogFiles, "Won't update pieces to (%u) for file \"%s\", state: %d, selected: %d", count,
              GetPath().c_str(), GetEffectiveState(), IsSelectedForDownload());
    return false;
  }
  if (count != have_count_)
    log_debug(kLogFiles, "Update have pieces for entry \"%s\", was: %u, now: %u", GetPath().c_str(), have_count_,
              count);
  // An unchanged count returns false here, before the bitfield is touched.
  if (!SetHaveCount(count)) return false;
  SetDirty();
  if (node_) node_->MarkHeldPiecesChanged();
  // A complete set of pieces needs no bitfield.
  if (have_count_ >= piece_count_) {
    have_bitfield_.free();
  } else if (bitfield) {
    // Sized by our own piece count; the given bytes are read only as far as
    // they go, whatever count the sender claims.
    size_t want = static_cast<size_t>((piece_count_ + 31) / 32 * 4);
    have_bitfield_.clear();
    uint8_t* out = have_bitfield_.append_uninit(static_cast<int64_t>(want));
    size_t n = length < want ? length : want;
    if (n) memcpy(out, bitfield, n);
    memset(out + n, 0, want - n);
  } else if (count != 0) {
    assert_failed(__FILE__, __LINE__);
  } else {
    have_bitfield_.free();
  }
  return true;
}

void SyncFileEntry::MarkDownloadFinished() {
  log_debug(kLogFiles, "Finished downloading file \"%s\"", GetPath().c_str());
  // SetHaveCount notifies availability on the nodes. The full count makes the bitfield redundant,
  // and a downloaded file is no longer a placeholder.
  SetHaveCount(piece_count_);
  have_bitfield_.free();
  flags_ &= ~kPlaceholder;
  SetDirty();
}

void SyncFileEntry::SetInvalidated(bool on) {
  SetFlag(kInvalidated, on);
  SetDirty();
  // Turning invalidation on drops the held pieces and any loaded transfer. Turning it off only
  // clears the flag.
  if (on && HasContent()) {
    EmptyPieces();
    RemoveLoadedTorrent();
  }
}

void SyncFileEntry::SetSelectedForDownload(bool on) {
  // The dirty flag and the availability notice follow only a real change of the flag.
  if (HasFlag(kSelectedForDl) != on) {
    SetDirty();
    SetAvailabilityChangedOnNodes();
  }
  if (!on) {
    flags_ &= ~kSelectedForDl;
    return;
  }
  // An entry that failed while deselected gets another chance once selected.
  if (HasFlag(kFsError) && !HasFlag(kSelectedForDl)) flags_ &= ~kFsError;
  flags_ |= kSelectedForDl;
  flags_ &= ~kPlaceholder;
}

void SyncFileEntry::SetPlaceholder(bool on) {
  if (HasFlag(kPlaceholder) == on) return;
  SetFlag(kPlaceholder, on);
  SetDirty();
  // A placeholder cannot also be selected. The assertion expects callers to deselect first, and
  // the call then clears the flag regardless.
  if (on) {
    qv_assert(!HasFlag(kSelectedForDl));
    SetSelectedForDownload(false);
  }
}

void SyncFileEntry::SetIgnored(bool on) {
  // An object that was ignored may be missing on disk: have it made again.
  if (HasFlag(kIgnored) && !on && !HasContent() && GetEffectiveState() == kCreated) flags_ |= kFsError;
  if (HasFlag(kIgnored) != on) SetDirty();
  SetFlag(kIgnored, on);
}

void SyncFileEntry::SetStreamInFile(bool on) {
  if (HasFlag(kStreamInFile) == on) return;
  SetFlag(kStreamInFile, on);
  SetDirty();
}

void SyncFileEntry::SetFileId(const FileId& id) {
  file_id_ = id;
  SetDirty();
}

void SyncFileEntry::ClearFileId() {
  // A stream keeps its file id, which is presumably its file's.
  if (GetType() == kStream) return;
  file_id_.Clear();
  SetDirty();
}

bool SyncFileEntry::RemoveLoadedTorrent() {
  // The transfer session is looked up under the network lock. The transfer is found by this
  // entry's current info hash.
  NetworkLock lock;
  TorrentFile* transfer = TorrentSession::Instance()->FindTorrentFile(info_hash_);
  if (!transfer) return false;
  transfer->Remove();
  return true;
}

void SyncFileEntry::SetPlaceholderInfo(const PlaceholderVersionInfo& value) {
  // Always sets dirty, even when the value is equal.
  SetDirty();
  pvi_ = value;
  log_debug(kLogFiles, "Set new pvinfo for file \"%s\" = %s", GetPath().c_str(), pvi_.ToString().c_str());
}

void SyncFileEntry::CopyPlaceholderInfoFrom(const SyncFileEntry& other) {
  SetPlaceholderInfo(PlaceholderVersionInfo::FromEntry(other));
}

void SyncFileEntry::ClearPlaceholderInfo() {
  SetDirty();
  pvi_ = PlaceholderVersionInfo();
  log_debug(kLogFiles, "Set new pvinfo for file \"%s\" = %s (reset)", GetPath().c_str(), pvi_.ToString().c_str());
}

void SyncFileEntry::SetPlaceholderExtension(const char* extension) {
  // Null counts as the empty extension. An equal extension returns without dirtying.
  const char* ext = extension ? extension : "";
  if (strcmp(ext, placeholder_ext_) == 0) return;
  // Internal callers only: stored records go through the binary reader,
  // which refuses over-long values itself.
  qv_assert_fatal(strlen(ext) <= kMaxExtensionLength);
  // The buffer holds kMaxExtensionLength characters plus a terminator. Zeroing it first keeps it
  // terminated after copying, say, ".qvs" (4 bytes, 4 zeros left).
  memset(placeholder_ext_, 0, sizeof placeholder_ext_);
  memcpy(placeholder_ext_, ext, strlen(ext));
  SetDirty();
}

void SyncFileEntry::UpdatePlaceholderExtension() {
  SetPlaceholderExtension(GetPlaceholderSuffix(GetLogicalPath().c_str(), GetType() == kFolder).c_str());
}

void SyncFileEntry::SetSignature(const uint8_t signature[kSignatureSize]) {
  memcpy(signature_, signature, kSignatureSize);
  SetDirty();
}

// ---------------------------------------------------------------------------
// Queries

int SyncFileEntry::GetEffectiveState() const {
  // Walks towards the top level. The entry's own invalid or deleted state wins, and so does any
  // ancestor's. Reaching the top level means created. For example, a file under a created folder
  // under a deleted folder is deleted.
  const SyncFileEntry* e = this;
  for (;;) {
    int state = e->GetState();
    if (state == kInvalid || state == kDeleted) return state;
    const SyncFileEntry* parent = e->GetParent();
    if (!parent) return kCreated;
    // Only folders hold children, and files hold their streams.
    if (e->GetType() != kStream && parent->GetType() != kFolder) return kDeleted;
    e = parent;
  }
}

bool SyncFileEntry::IsSelectedForDownload() const {
  // A stream follows its file's selection. A detached stream has no parent and uses its own flag.
  if (GetType() == kStream) {
    if (const SyncFileEntry* file = GetParent()) return file->HasFlag(kSelectedForDl);
  }
  return HasFlag(kSelectedForDl);
}

// Traced for a 10-piece file that is selected and not ignored: a have count of 10 gives true at
// the piece check; a count of 9 gives false at the content check. Content-less entries count as
// downloaded unless they are placeholders.
bool SyncFileEntry::IsDownloaded() const {
  if (GetEffectiveState() != kCreated) return false;
  if (HasFlag(kIgnored) || HasFlag(kFsError)) return false;
  // Content that is neither selected nor a placeholder is not on disk.
  if (!HasFlag(kPlaceholder) && !IsSelectedForDownload() && HasContent()) return false;
  if (piece_count_ != 0 && have_count_ == piece_count_) return true;
  if (HasContent()) return false;
  return !HasFlag(kPlaceholder);
}

bool SyncFileEntry::IsWantedForDownload() const {
  qv_assert(node_ != nullptr);
  // Uses the entry's own state and own selection flag, not the effective state or a stream's
  // parent flag. Ancestors are checked only through the parent below.
  if (!HasContent() || GetState() != kCreated || !HasFlag(kSelectedForDl) || HasFlag(kInvalidated) || HasFlag(kIgnored))
    return false;
  const SyncFileEntry* parent = GetParent();
  if (!parent) return true;
  // The parent must be downloaded first: a stream waits for its file, and a child waits for its
  // folder. A folder with a file-system error holds its children back.
  return parent->IsDownloaded() && !parent->HasFlag(kInvalidated) &&
         !(parent->GetType() == kFolder && parent->HasFlag(kFsError));
}

bool SyncFileEntry::IsOwnedByThisDevice() const {
  uint8_t me[kHashSize];
  this_device(me);
  return memcmp(owner_, me, kHashSize) == 0;
}

bool SyncFileEntry::IsSameEntry(const SyncFileEntry& other) const {
  if (!node_ || !other.node_) {
    assert_failed(__FILE__, __LINE__);
    return false;
  }
  // The same node means the same entry, with no string work.
  if (node_ == other.node_) return true;
  // The names first, without copies: a path is built only for entries of
  // one name (a transfer's look-up asks this of every loaded transfer).
  if (strcmp(node_->name, other.node_->name) != 0) return false;
  return GetPath() == other.GetPath();
}

Vector<uint8_t> SyncFileEntry::GetUser() const {
  Vector<uint8_t> v;
  // Always kUserSize bytes; all zero for unmanaged keys.
  v.append(user_, kUserSize);
  return v;
}

const char* SyncFileEntry::StateName(int state) {
  switch (state) {
    case kInvalid: return "invalid";
    case kCreated: return "created";
    case kDeleted: return "deleted";
    // Any value outside the enumeration gives "unknown".
    default: return "unknown";
  }
}

const char* SyncFileEntry::TypeName(int type) {
  switch (type) {
    case kFile: return "file";
    case kFolder: return "folder";
    case kSymlink: return "symlink";
    case kEmpty: return "empty";
    case kStream: return "stream";
    default: return "unknown";
  }
}

// Hashes and the owner are written as hex with %H. Only the flags listed here appear; kDirty,
// kChangedOnDisk, kStreamInFile and kRetired do not.
qstring SyncFileEntry::Describe() const {
  BencEntity d;
  d.init_dict();
  d.set_string("path", GetPath().c_str());
  const char* on_disk = GetStoredNameOnDisk();
  d.set_string("name_on_disk", on_disk ? on_disk : "");
  d.set_string("link_content", link_content_.c_str());
  d.set_string("info_hash", string_fmt("%H", info_hash_).c_str());
  d.set_string("file_hash", string_fmt("%H", file_hash_).c_str());
  d.set_string("owner", string_fmt("%H", owner_).c_str());
  d.set_string("ph_ext", placeholder_ext_);
  d.set_string("pvi", pvi_.ToString().c_str());
  d.set_string("file_id", file_id_.ToString().c_str());
  d.set_int64("size", static_cast<int64_t>(size_));
  d.set_int64("time", time_);
  d.set_int64("mtime", mtime_);
  d.set_int64("otime", otime_);
  d.set_int64("total_pieces", static_cast<int64_t>(piece_count_));
  d.set_int64("have_pieces", static_cast<int64_t>(have_count_));
  d.set_int64("perm", perm_);
  d.set_int("state", GetState());
  d.set_int("type", GetType());
  d.set_bool("dl_failed", HasFlag(kDlFailed));
  d.set_bool("invalidated", HasFlag(kInvalidated));
  d.set_bool("selected_for_dl", HasFlag(kSelectedForDl));
  d.set_bool("ignored", HasFlag(kIgnored));
  d.set_bool("fs_error", HasFlag(kFsError));
  d.set_bool("locked", HasFlag(kLocked));
  d.set_bool("placeholder", HasFlag(kPlaceholder));
  return d.to_json_string();
}

// ---------------------------------------------------------------------------
// SyncFileEntryRef

namespace {

// Reads the last 8 of the 20 owner bytes, in host byte order, as one number. A null entry gives 0.
uint64_t owner_tail(const SyncFileEntry* e) {
  uint64_t v = 0;
  if (e) memcpy(&v, e->GetOwner() + SyncFileEntry::kHashSize - 8, 8);
  return v;
}

}  // namespace

SyncFileEntryRef::SyncFileEntryRef(SyncFileEntry* entry) { Set(entry); }

// Takes a snapshot of what IsValid compares later. A null entry stores time -1, otime 0 and tail
// 0.
void SyncFileEntryRef::Set(SyncFileEntry* entry) {
  ASSERT_CORE_LOCKED();
  entry_ = entry;
  time_ = entry ? entry->GetTime() : -1;
  otime_ = entry ? entry->GetOTime() : 0;
  owner_tail_ = owner_tail(entry);
}

// The reference fails once the entry is retired, or once its time, otime or the last 8 owner bytes
// differ from the snapshot. Owner bytes before the last 8 are not compared.
bool SyncFileEntryRef::IsValid() const {
  ASSERT_CORE_LOCKED();
  return entry_ && !entry_->HasFlag(SyncFileEntry::kRetired) && entry_->GetTime() == time_ &&
         entry_->GetOTime() == otime_ && owner_tail(entry_) == owner_tail_;
}

// Gives null for a stale reference as well as a null one, so callers must check the result each
// time.
SyncFileEntry* SyncFileEntryRef::Get() const { return IsValid() ? entry_ : nullptr; }

// Tells only whether the reference was set to null. A stale reference is not null here.
bool SyncFileEntryRef::IsNull() const {
  ASSERT_CORE_LOCKED();
  return entry_ == nullptr;
}
