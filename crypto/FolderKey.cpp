// Unmanaged folder keys: a folder key text behind the folder key interface
// (see FolderKey.h).
#include "crypto/FolderKey.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "foundation/Thread.h"
#include "foundation/bencoding.h"
#include "foundation/hashes.h"

namespace {

// Below this many entries per thread a thread's start costs more than it saves.
constexpr size_t kEntriesPerThread = 16;

// The checkers share the entries by taking the next run of them.
struct SharedChecks {
  const FolderKey* key;
  const SignableEntry* const* entries;
  size_t count;
  bool* ok;
  std::atomic<size_t> next{0};

  void Run() {
    for (;;) {
      const size_t first = next.fetch_add(kEntriesPerThread);
      if (first >= count) return;
      const size_t end = std::min(count, first + kEntriesPerThread);
      for (size_t i = first; i < end; i++) ok[i] = key->VerifyEntry(*entries[i]);
    }
  }
  static void* Main(void* self) {
    static_cast<SharedChecks*>(self)->Run();
    return nullptr;
  }
};

// SHA-1 of the entry's bencoded dictionary in the form this key signs: the
// encrypted form when the key holds the content key, else the plain form.
void entry_digest(const SignableEntry& entry, const FolderKey& key, uint8_t out[20]) {
  CharBuffer bytes = SignedFormBytes(entry, key.CanEncrypt(), key);
  SHA1Hasher sha;
  sha.update(bytes.begin(), static_cast<size_t>(bytes.size()));
  memcpy(out, sha.finish(), 20);
}

}  // namespace

void FolderKey::VerifyEntries(const SignableEntry* const* entries, size_t count, bool* ok) const {
  for (size_t i = 0; i < count; i++) ok[i] = VerifyEntry(*entries[i]);
}

CharBuffer SignedFormBytes(const SignableEntry& entry, bool encrypted, const FolderKey& key) {
  BencEntity dict;
  dict.init_dict();
  entry.WriteSignedForm(dict, encrypted, key);
  CharBuffer bytes;
  dict.serialize_to(bytes);
  return bytes;
}

UnmanagedFolderKey::UnmanagedFolderKey(const char* text) : secret_(SyncSecret::Parse(text)) {}

UnmanagedFolderKey::UnmanagedFolderKey(const BencEntity& dict) {
  const BencEntity* text = dict.is_dict() ? dict.find("secret") : nullptr;
  if (!text || !text->is_string()) return;
  size_t length = 0;
  const char* bytes = text->get_bytes(&length);
  secret_ = SyncSecret::Parse(qstring(bytes, length).c_str());
  if (!secret_) return;
  uint32_t type = secret_->GetType();
  const BencEntity* pub = dict.find("pub_key");
  if (pub && pub->is_string() && (type == kSecretReadOnly || type == kSecretEncrypted)) {
    size_t n = 0;
    const char* key = pub->get_bytes(&n);
    // Accepted only when it matches the key's own bytes.
    if (n > 0) secret_->SetPublicKey(reinterpret_cast<const uint8_t*>(key), n);
  }
}

Vector<uint8_t> UnmanagedFolderKey::GetShareId() const { return secret_ ? secret_->GetShareId() : Vector<uint8_t>(); }

bool UnmanagedFolderKey::VerifyEntry(const SignableEntry& entry) const {
  if (!secret_) return false;
  // A signing generation cannot check anything before it has accepted the
  // folder's public key (a first-generation key has none and accepts all).
  if (dynamic_cast<const SyncSecretSigned*>(secret_.get()) && secret_->GetPublicKey().empty()) return false;
  uint8_t digest[20];
  entry_digest(entry, *this, digest);
  return secret_->Verify(digest, sizeof digest, entry.GetSignature(), 64);
}

void UnmanagedFolderKey::VerifyEntries(const SignableEntry* const* entries, size_t count, bool* ok) const {
  // As many helpers as half the processors, at most 3, besides this thread.
  static const size_t helpers = std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 1, 4) - 1;
  const size_t wanted = std::min(helpers, count / kEntriesPerThread);
  SharedChecks shared{this, entries, count, ok};
  std::vector<std::unique_ptr<Thread>> threads;
  for (size_t i = 0; i < wanted; i++) {
    auto thread = std::make_unique<Thread>();
    // A helper the system refuses leaves its share to the others.
    if (thread->start(&SharedChecks::Main, &shared)) threads.push_back(std::move(thread));
  }
  shared.Run();
  for (std::unique_ptr<Thread>& thread : threads) thread->join();
}

bool UnmanagedFolderKey::SignEntry(SignableEntry& entry, bool update_owner_time) const {
  // Only a read-write key holds the private key; the others make no signature.
  if (!secret_ || !secret_->CanSign()) return false;
  if (update_owner_time) entry.UpdateOwnerTime();
  uint8_t digest[20];
  entry_digest(entry, *this, digest);
  Vector<uint8_t> signature = secret_->Sign(digest, sizeof digest);
  if (signature.size() != 64) return false;
  entry.SetSignature(signature.begin());
  return true;
}

bool UnmanagedFolderKey::Save(BencEntity& dict) const {
  if (!secret_) return true;
  qstring text = secret_->GetText();
  dict.erase("secret");
  dict.set_string("secret", text.c_str(), int64_t(text.size()));
  uint32_t type = secret_->GetType();
  if (type == kSecretReadOnly || type == kSecretEncrypted) {
    Vector<uint8_t> pub = secret_->GetPublicKey();
    if (!pub.empty()) {
      dict.erase("pub_key");
      dict.set_bytes("pub_key", pub);
    }
  }
  return true;
}

std::shared_ptr<FolderKey> CreateUnmanagedFolderKey(const char* text) {
  auto key = std::make_shared<UnmanagedFolderKey>(text);
  if (!key->IsValid()) return nullptr;
  return key;
}
