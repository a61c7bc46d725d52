// The version-1 file methods of a folder: browse its entries, select them
// for download, steer placeholders, remove entries. The steps that need the
// files controller's download strategy answer an error, never success,
// until the strategy is reachable from here.
#include <cstring>

#include "api/ApiV1Handlers.h"
#include "files/SyncFileEntry.h"
#include "files/SyncFilesController.h"
#include "sync/SyncFolder.h"

namespace apiv1 {
namespace {

constexpr int32_t kNotAvailable = 1;
constexpr int32_t kNoFilesController = 8;
// The placeholder extension an entry holds, without its NUL.
constexpr size_t kMaxPlaceholderExtension = 7;

int NotAvailable(qstring& reply) { return ReplyError(kNotAvailable, reply); }

}  // namespace

int get_files(BencEntity& params, qstring& reply) {
  SyncFolder* folder = nullptr;
  if (int code = NamedFolder(params, &folder)) return code;
  if (!folder->GetFilesController()) return 3;
  return NotAvailable(reply);
}

int set_file_prefs(BencEntity& params, qstring& reply) {
  SyncFolder* folder = nullptr;
  if (int code = NamedFolder(params, &folder)) return code;
  if (!Has(params, "path")) return 2;
  if (!folder->GetFilesController()) return 3;
  return NotAvailable(reply);
}

int cancel_downloading(BencEntity& params, qstring& reply) {
  if (!Has(params, "id") || !Has(params, "path")) return 3;
  SyncFolder* folder = nullptr;
  if (NamedFolder(params, &folder)) return 3;
  return NotAvailable(reply);
}

int set_stub_ext_for_file(BencEntity& params, qstring& reply) {
  SyncFolder* folder = nullptr;
  if (int code = NamedFolder(params, &folder)) return code;
  if (!Has(params, "path") || !Has(params, "ext")) return 2;
  const auto& controller = folder->GetFilesController();
  if (!controller) return 3;
  qstring ext = Text(params, "ext");
  // A longer extension would not fit the entry's field.
  if (ext.size() > kMaxPlaceholderExtension || memchr(ext.data(), 0, ext.size())) return 3;
  if (SyncFileEntry* entry = controller->GetEntryByPath(Text(params, "path"))) entry->SetPlaceholderExtension(ext.c_str());
  return ReplyError(0, reply);
}

int remove_path(BencEntity& params, qstring& reply) {
  if (!Has(params, "id") || !Has(params, "path")) return 2;
  SyncFolder* folder = nullptr;
  if (NamedFolder(params, &folder) || !folder->GetFilesController()) return ReplyError(kNoFilesController, reply);
  return NotAvailable(reply);
}

}  // namespace apiv1
