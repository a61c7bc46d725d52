// The binary record of a file entry: the data column of the folder database.
// It holds the local state of the entry as well as its shared version, but not
// the info hash, which the loader recomputes once the entry is placed. Rows are
// read at every folder start, so a damaged row may lose fields but never stops
// the process or makes the reader leave the row.
#include <cstring>

#include "files/BinaryRecord.h"
#include "files/SyncFileEntry.h"
#include "files/SyncNode.h"
#include "foundation/bencoding.h"
#include "foundation/qvlog.h"

namespace {

constexpr uint32_t kLogFiles = 0x2;

// Tags of the record fields.
enum Tag : uint8_t {
  // Each value is stored in existing rows and matched by the switch in Construct, so a number has
  // to stay with its field once rows exist; a tag the reader has no case for is logged and
  // skipped.
  kTagExtra = 1,
  kTagState = 2,
  kTagTime = 3,
  kTagType = 4,
  kTagMTime = 5,
  kTagSize = 6,
  kTagFileHash = 7,
  kTagPieces = 8,
  kTagLink = 9,
  kTagPerm = 10,
  kTagOwner = 11,
  kTagEncryptedPart = 12,
  kTagSignature = 13,
  kTagHave = 14,
  kTagBitfield = 15,
  kTagPviType = 16,
  kTagPviTime = 17,
  kTagPviSize = 18,
  kTagPviHash = 19,
  kTagNameOnDisk = 20,
  kTagOtherMTime = 21,
  kTagInvalidated = 23,
  kTagSelected = 24,
  kTagIgnored = 25,
  kTagFsError = 26,
  kTagReserved = 27,
  kTagStreamInFile = 28,
  kTagPlainHash = 29,
  kTagEncryptedHash = 30,
  kTagOTime = 31,
  kTagPath = 32,
  kTagPlaceholder = 33,
  kTagFileId = 34,
  kTagUser = 35,
  kTagExtension = 36,
};

// Component fields of the path record.
constexpr uint8_t kTagComponent = 1;

// Returns true for n == 0 as well; the writer uses it to leave out owner, user and signature
// fields that were never set.
bool is_zero(const uint8_t* bytes, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (bytes[i]) return false;
  return true;
}

// Only logs the reader's name and the tag number; callers go on with the next field, so one bad
// field does not end the row.
void unexpected(const char* where, uint8_t tag) {
  log_info(kLogFiles, "SyncFileEntry::%s() unexpected key %u", where, tag);
}

}  // namespace

// Clears out, writes the record header, then one tagged field per value, with the nested path
// record last. Which fields appear depends on the type: a kFile of size 100 gets MTime, Size,
// FileHash and Pieces, while a kFolder gets OtherMTime and no size fields.
void SyncFileEntry::WriteBinary(Vector<uint8_t>& out) const {
  out.clear();
  BinaryRecordWriter w(out);
  w.WriteHeader();
  const int type = GetType();
  const bool file_like = type == kFile || type == kEmpty;
  // Streams carry a size but no MTime tag; their time goes under kTagOtherMTime.
  const bool has_size = file_like || type == kStream;

  w.WriteU8(kTagState, static_cast<uint8_t>(GetState()));
  // Type is written before any time field so that Construct already knows the type when it meets
  // kTagOtherMTime.
  w.WriteU8(kTagType, static_cast<uint8_t>(type));
  w.WriteU64(kTagTime, static_cast<uint64_t>(time_));
  if (file_like) w.WriteU64(kTagMTime, static_cast<uint64_t>(mtime_));
  if (has_size) {
    w.WriteU64(kTagSize, size_);
    // A zero size writes neither hash nor piece count, so the reader leaves those members as they
    // were.
    if (size_ != 0) {
      w.WriteBytes(kTagFileHash, file_hash_, kHashSize);
      w.WriteU64(kTagPieces, piece_count_);
    }
  }
  if (type == kSymlink) w.WriteBytes(kTagLink, link_content_.data(), link_content_.size());
  // Symlinks and streams store no permissions.
  if (type != kSymlink && type != kStream) w.WriteU32(kTagPerm, perm_);
  // An all-zero owner is omitted, which the reader's memset of owner_ turns back into the same
  // zero value.
  if (!is_zero(owner_, kHashSize)) w.WriteBytes(kTagOwner, owner_, kHashSize);
  if (otime_ != 0) w.WriteU64(kTagOTime, static_cast<uint64_t>(otime_));
  if (!is_zero(user_, kUserSize)) w.WriteBytes(kTagUser, user_, kUserSize);
  if (encrypted_part_)
    w.WriteBytes(kTagEncryptedPart, encrypted_part_->begin(), static_cast<size_t>(encrypted_part_->size()));
  if (!is_zero(signature_, kSignatureSize)) w.WriteBytes(kTagSignature, signature_, kSignatureSize);
  if (have_count_ != 0) w.WriteU64(kTagHave, have_count_);
  if (!have_bitfield_.empty())
    w.WriteBytes(kTagBitfield, have_bitfield_.begin(), static_cast<size_t>(have_bitfield_.size()));
  // The four placeholder version fields are written on every call, even when pvi_ is empty.
  w.WriteU8(kTagPviType, static_cast<uint8_t>(pvi_.type));
  w.WriteU64(kTagPviTime, static_cast<uint64_t>(pvi_.time));
  w.WriteU64(kTagPviSize, static_cast<uint64_t>(pvi_.size));
  w.WriteBytes(kTagPviHash, pvi_.hash, kHashSize);
  // The name on disk is stored without its terminating zero; the reader gets it back through
  // ReadString.
  if (const char* on_disk = GetStoredNameOnDisk()) w.WriteBytes(kTagNameOnDisk, on_disk, strlen(on_disk));
  // The same mtime_ member goes under a second tag for types that are neither kFile nor kEmpty,
  // and the reader takes that tag only for those types.
  if (!file_like) w.WriteU64(kTagOtherMTime, static_cast<uint64_t>(mtime_));
  if (extra_fields_) w.WriteBytes(kTagExtra, extra_fields_->begin(), static_cast<size_t>(extra_fields_->size()));
  // Each flag is written as 0 or 1 on every call, so reading a row both sets and clears flags.
  w.WriteU8(kTagInvalidated, HasFlag(kInvalidated));
  w.WriteU8(kTagSelected, HasFlag(kSelectedForDl));
  w.WriteU8(kTagIgnored, HasFlag(kIgnored));
  w.WriteU8(kTagFsError, HasFlag(kFsError));
  w.WriteU8(kTagStreamInFile, HasFlag(kStreamInFile));
  w.WriteU8(kTagPlaceholder, HasFlag(kPlaceholder));
  // The extension is stored only when it differs from ".qvs"; an absent tag leaves the entry's
  // current extension.
  if (strcmp(placeholder_ext_, ".qvs") != 0) w.WriteBytes(kTagExtension, placeholder_ext_, strlen(placeholder_ext_));
  // Only a valid id is written, as exactly FileId::kBinarySize bytes, the length the reader
  // requires.
  if (file_id_.IsValid()) {
    uint8_t id[FileId::kBinarySize];
    file_id_.ToBytes(id);
    w.WriteBytes(kTagFileId, id, sizeof id);
  }
  // These node hashes are not read back into the entry; Construct hands them to its caller through
  // plain_hash and encrypted_hash.
  if (node_) w.WriteBytes(kTagPlainHash, node_->entry_hash, kHashSize);
  if (encrypted_node_) w.WriteBytes(kTagEncryptedHash, encrypted_node_->entry_hash, kHashSize);

  // The path is its own record with its own header and one kTagComponent per name; for names
  // {"a","b"} it holds the header, "a", then "b", and goes into the outer record as one byte
  // field.
  Vector<uint8_t> path;
  BinaryRecordWriter pw(path);
  pw.WriteHeader();
  std::vector<qstring> names;
  // A failed CollectComponents triggers assert_failed, after which the path is written from
  // whatever names holds.
  if (!CollectComponents(names)) assert_failed(__FILE__, __LINE__);
  for (const qstring& n : names) pw.WriteBytes(kTagComponent, n.data(), n.size());
  w.WriteBytes(kTagPath, path.begin(), static_cast<size_t>(path.size()));
}

// Needs the header plus at least one byte. Any tag other than a byte-valued component fails the
// whole path, and entry.path_ is replaced only when every field was a component.
bool SyncFileEntry::ConstructPath(SyncFileEntry& entry, const uint8_t* bytes, size_t length) {
  if (!bytes || length < binary_record::kHeaderSize + 1 || !binary_record::HasHeader(bytes, length)) {
    log_info(kLogFiles, "SyncFileEntry::%s() invalid path data", "ConstructPath");
    return false;
  }
  auto path = std::make_unique<PathVector>();
  BinarySerializer r(bytes + binary_record::kHeaderSize, length - binary_record::kHeaderSize);
  uint8_t tag;
  while (r.ParseNext(&tag)) {
    qstring component;
    if (tag != kTagComponent || r.code() != binary_record::kBytes) {
      unexpected("ConstructPath", tag);
      return false;
    }
    r.ReadString(component);
    path->tokens.push_back(std::move(component));
  }
  entry.path_ = std::move(path);
  return true;
}

// Parses the binary form when the header is present and followed by at least one byte, and the
// bencoded form otherwise. It returns false only for unparseable bencoding or a damaged path
// field; any other damaged field is logged and skipped.
bool SyncFileEntry::Construct(SyncFileEntry& entry, const uint8_t* bytes, size_t length, const FolderKey& key,
                              bool read_selection, uint8_t plain_hash[kHashSize], bool* has_plain_hash,
                              uint8_t encrypted_hash[kHashSize], bool* has_encrypted_hash) {
  // Both flags start false, so a row without those hash tags reports none to the caller.
  if (has_plain_hash) *has_plain_hash = false;
  if (has_encrypted_hash) *has_encrypted_hash = false;
  if (!bytes || length <= binary_record::kHeaderSize || !binary_record::HasHeader(bytes, length)) {
    // Rows of older versions hold the bencoded form.
    BencEntity dict;
    const char* b = reinterpret_cast<const char*>(bytes);
    if (!bytes || !dict.parse(b, b + length) || !dict.is_dict()) return false;
    entry.ReadBenc(key, dict, read_selection);
    return true;
  }

  // The owner is written only when there is one: a record without it stands
  // for a version nobody signed, not for one of this device.
  memset(entry.owner_, 0, sizeof entry.owner_);
  // Fields are applied in stored order; when a tag repeats, the later value overwrites the earlier
  // one.
  BinarySerializer r(bytes + binary_record::kHeaderSize, length - binary_record::kHeaderSize);
  uint8_t tag;
  while (r.ParseNext(&tag)) {
    uint64_t v = 0;
    // Integer fields: a value too short for its width is skipped, never read
    // beyond.
    auto u = [&](uint8_t code, size_t width) {
      if (r.ReadUnsigned(code, width, &v)) return true;
      unexpected("Construct", tag);
      return false;
    };
    // Copies exactly width bytes into dest; when the field doesn't match, dest is left as it was.
    auto fixed = [&](void* dest, size_t width) {
      if (r.ReadFixedBytes(dest, width)) return true;
      unexpected("Construct", tag);
      return false;
    };
    // Reads one byte and sets the flag when it is nonzero; when the read fails, the flag keeps its
    // earlier value.
    auto flag = [&](uint16_t f) {
      if (u(binary_record::kU8, 1)) entry.SetFlag(f, (v & 0xFF) != 0);
    };
    switch (tag) {
      case kTagExtra: {
        auto extra = std::make_unique<Vector<uint8_t>>();
        if (r.ReadByteVector(*extra)) entry.extra_fields_ = std::move(extra);
        break;
      }
      case kTagState:
        // Only the low four bits are kept: a stored 0x12 sets state 2.
        if (u(binary_record::kU8, 1)) entry.SetState(static_cast<int>(v & 0xF));
        break;
      case kTagType:
        if (u(binary_record::kU8, 1)) entry.SetType(static_cast<int>(v & 0xF));
        break;
      case kTagTime:
        if (u(binary_record::kU64, 8)) entry.time_ = static_cast<int64_t>(v);
        break;
      case kTagMTime:
        if (u(binary_record::kU64, 8)) entry.mtime_ = static_cast<int64_t>(v);
        break;
      case kTagSize:
        if (u(binary_record::kU64, 8)) entry.size_ = v;
        break;
      case kTagPieces:
        if (u(binary_record::kU64, 8)) entry.piece_count_ = v;
        break;
      case kTagHave:
        if (u(binary_record::kU64, 8)) entry.SetHaveCount(v);
        break;
      case kTagPviTime:
        if (u(binary_record::kU64, 8)) entry.pvi_.time = static_cast<int64_t>(v);
        break;
      case kTagPviSize:
        if (u(binary_record::kU64, 8)) entry.pvi_.size = static_cast<int64_t>(v);
        break;
      case kTagOTime:
        if (u(binary_record::kU64, 8)) entry.otime_ = static_cast<int64_t>(v);
        break;
      case kTagPerm:
        if (u(binary_record::kU32, 4)) entry.perm_ = static_cast<uint32_t>(v);
        break;
      case kTagPviType:
        // Keeps the low byte only, so the type is always 0 to 255.
        if (u(binary_record::kU8, 1)) entry.pvi_.type = static_cast<int32_t>(v & 0xFF);
        break;
      case kTagFileHash: fixed(entry.file_hash_, kHashSize); break;
      case kTagOwner: fixed(entry.owner_, kHashSize); break;
      case kTagPviHash: fixed(entry.pvi_.hash, kHashSize); break;
      case kTagSignature: fixed(entry.signature_, kSignatureSize); break;
      case kTagUser: fixed(entry.user_, kUserSize); break;
      case kTagPlainHash:
        // The caller's flag turns true only after all kHashSize bytes were copied.
        if (fixed(plain_hash, kHashSize) && has_plain_hash) *has_plain_hash = true;
        break;
      case kTagEncryptedHash:
        if (fixed(encrypted_hash, kHashSize) && has_encrypted_hash) *has_encrypted_hash = true;
        break;
      case kTagLink: r.ReadString(entry.link_content_); break;
      case kTagBitfield: r.ReadByteVector(entry.have_bitfield_); break;
      case kTagEncryptedPart: {
        auto part = std::make_unique<Vector<uint8_t>>();
        if (r.ReadByteVector(*part)) entry.encrypted_part_ = std::move(part);
        break;
      }
      case kTagNameOnDisk: {
        qstring name;
        if (r.ReadString(name)) entry.SetNameOnDisk(name.c_str());
        break;
      }
      case kTagOtherMTime:
        // Depends on the type already read: with no type tag before it, GetType returns whatever
        // type the entry held before the row was read.
        if (u(binary_record::kU64, 8) && entry.GetType() != kFile && entry.GetType() != kEmpty)
          entry.mtime_ = static_cast<int64_t>(v);
        break;
      case kTagInvalidated: flag(kInvalidated); break;
      case kTagSelected: flag(kSelectedForDl); break;
      case kTagIgnored: flag(kIgnored); break;
      case kTagFsError: flag(kFsError); break;
      case kTagStreamInFile: flag(kStreamInFile); break;
      case kTagPlaceholder: flag(kPlaceholder); break;
      case kTagPath:
        // A damaged path fails the whole row, because the entry cannot be placed without it.
        if (r.code() != binary_record::kBytes || !ConstructPath(entry, r.value(), r.length())) return false;
        break;
      case kTagFileId:
        // The id must be exactly kBinarySize bytes and parse; otherwise it is logged and file_id_
        // keeps its prior value.
        if (r.code() != binary_record::kBytes || r.length() != FileId::kBinarySize ||
            !entry.file_id_.FromBytes(r.value(), r.length()))
          unexpected("Construct", tag);
        break;
      // An empty stored extension is accepted and changes nothing.
      case kTagExtension: {
        qstring ext;
        if (!r.ReadString(ext)) break;
        // A stored value longer than the field holds is damage: dropped, the
        // default stays.
        if (r.length() > kMaxExtensionLength || ext.size() != r.length())
          unexpected("Construct", tag);
        else if (!ext.empty())
          entry.SetPlaceholderExtension(ext.c_str());
        break;
      }
      // Known tag with nothing to read, so it is skipped without a log line.
      case kTagReserved: break;
      default: unexpected("Construct", tag); break;
    }
  }

  // The entry now matches its row, so it is not dirty. It is marked dirty again when the
  // placeholder version info fails Validate, so that the next write replaces it.
  entry.flags_ &= ~kDirty;
  if (!PlaceholderVersionInfo::Validate(entry.pvi_, false)) entry.SetDirty();
  return true;
}
