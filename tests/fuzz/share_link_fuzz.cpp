// Share link texts as another person hands them over, in either form: a link
// taken holds a known type, a decoded folder id, a key that parses, a name
// that can be a directory name and no negative expiry; built again from its
// parts in both forms it reads back to the same parts.
// fuzz-max-len: 2048
// fuzz-runs: 40000
#include <cstdint>
#include <cstring>
#include <string>

#include "crypto/SyncSecret.h"
#include "foundation/codecs.h"
#include "identity/ShareLink.h"
#include "runtime/settings.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// No directory is ever taken there, so a link's proposed place depends on
// the link alone.
void SetStorage() {
  static bool done = false;
  if (done) return;
  g_settings.folders_storage_path = "/nonexistent/qvfuzz-share-link";
  done = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SetStorage();
  const std::string text(reinterpret_cast<const char*>(data), size);
  // The parameters alone, given in both forms, and the text as it is.
  const std::string texts[] = {text, "qvsync://" + text, "https://links.example/#" + text};
  for (const std::string& one : texts) {
    ShareLink link(qstring(one.c_str()));
    CHECK(link.link() == qstring(one.c_str()));
    CHECK(link.error() == 0 || link.type() == 0);
    if (!link.IsValid()) continue;
    CHECK(link.type() == ShareLink::kTypeUnmanaged || link.type() == ShareLink::kTypeManaged);
    CHECK(!link.folder_id().empty());
    CHECK(link.ttl() >= 0);
    std::shared_ptr<SyncSecret> key = SyncSecret::Parse(link.invite_key().c_str());
    CHECK(key && key->IsValid());
    const qstring& name = link.name();
    CHECK(!name.empty() && name != "." && name != "..");
    CHECK(strcspn(name.c_str(), "/\\<>;,%") == name.size());
    CHECK(link.size() == ParseLinkSize(link.size_text().c_str()));
    CHECK(strncmp(link.default_path().c_str(), "/nonexistent/qvfuzz-share-link/", 31) == 0);

    for (int form = 0; form < 2; form++) {
      ShareLinkParts parts;
      parts.app_form = form == 0;
      parts.server = "https://links.example";
      parts.name = name;
      parts.size = link.size();
      parts.type = link.type();
      parts.share_id_base32 = base32_encode(link.folder_id());
      parts.invite_key = link.invite_key();
      parts.expiry = link.ttl();
      ShareLink again(FormatShareLink(parts));
      CHECK(again.IsValid());
      CHECK(again.name() == name);
      CHECK(again.type() == link.type());
      CHECK(base32_encode(again.folder_id()) == parts.share_id_base32);
      CHECK(again.invite_key() == link.invite_key());
      CHECK(again.ttl() == link.ttl());
      CHECK(again.default_path() == link.default_path());
      // The size part keeps two digits: built again, it stays the same.
      CHECK(ParseLinkSize(FormatLinkSize(again.size()).c_str() + 4) == again.size());
      CHECK(again.size() <= link.size() || link.size() < 1000);
    }
  }
  return 0;
}
