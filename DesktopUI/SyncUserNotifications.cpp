// Which core events become desktop notifications, with their texts and
// actions (see SyncUserNotifications.h). Names from peers and file systems
// are filled into the texts as data; the shell shows them as plain text.
#include "DesktopUI/SyncUserNotifications.h"

#include "DesktopUI/SyncUIListenerController.h"
#include "EventNotifications/NotificationCategories.h"
#include "EventNotifications/SyncNotification.h"
#include "core/SyncManager.h"
#include "files/SyncFileEntry.h"
#include "files/SyncFilesController.h"
#include "foundation/ErrorCodes.h"
#include "foundation/strfmt.h"
#include "identity/AccessRequest.h"
#include "identity/UserIdentity.h"
#include "platform/Localize.h"
#include "runtime/SettingsRecords.h"
#include "sync/SyncFolder.h"
#include "sync/SyncPeer.h"

namespace {

// The main window's starting page, the argument of the main-window action.
const char kMainPage[] = "MY_SYNC";

// Service folders (the master folder) make no notifications of their own.
bool ordinary(const SyncFolder* folder) { return folder && !folder->IsServiceFolder(); }

// Expires when the folder is destroyed: a click after that does nothing.
std::weak_ptr<const void> lifetime_of(const SyncFolder* folder) {
  // With no folder the result is an empty weak pointer, which already counts as expired, so the
  // click action never finds a target.
  if (!folder) return {};
  return folder->GetCallbackTarget();
}

// The English format is translated first and must hold exactly one %s, which receives the value;
// for example, "Cannot find '%s'" with the name Photos gives "Cannot find 'Photos'" in the user's
// language.
qstring localized(const char* english, const qstring& value) {
  return string_fmt(LocalizeString(english), value.c_str());
}

}  // namespace

SyncUserNotifications::SyncUserNotifications(SyncUIListenerController* registry, SyncManager* manager)
    : registry_(registry), manager_(manager) {
  // The registry enters this listener both in its own list and with the core under this name, so
  // from here on it hears core events directly.
  if (registry_) registry_->AddListener(this, "SyncUserNotifications");
}

SyncUserNotifications::~SyncUserNotifications() {
  // Taken back before the object dies, so neither the registry nor the core keeps calling a
  // destroyed listener.
  if (registry_) registry_->RemoveListener(this);
}

void SyncUserNotifications::ShowError(const SyncFolder* folder, const qstring& title, const qstring& text) {
  if (!registry_) return;
  // Every error notification carries the error category, opens the main window at its starting
  // page and lives only as long as the folder.
  std::shared_ptr<SyncNotification> notification = std::make_shared<SyncNotificationOpenMainWindow>(
      NotificationCategoryText(NotificationCategory::kError), title, text, kMainPage, 0, lifetime_of(folder));
  registry_->OnShowNotification(notification);
}

void SyncUserNotifications::OnSyncFolderError(SyncFolder* folder, int32_t error) {
  if (!ordinary(folder)) return;
  const qstring name = folder->GetName();
  // Only these four codes become notifications; any other error code is dropped silently.
  switch (error) {
    case SE_FS_CANT_OPEN_DESTINATION:
      ShowError(folder, localized("Cannot find '%s'", name), LocalizeString("Wrong location or folder was deleted."));
      break;
    case SE_FS_NO_WRITE_PERMISSION:
      ShowError(folder, localized("Can't access '%s'", name),
                localized("Not enough permissions to access '%s'.", name));
      break;
    case SE_FS_CANT_IDENTIFY_DESTINATION:
      ShowError(folder, localized("Can't sync '%s'", name),
                LocalizeString("Service files are not correct or missing.\nPlease re-add the folder."));
      break;
    case SE_FS_DATABASE_ERROR:
      ShowError(folder, localized("Can't sync '%s'", name), LocalizeString("Database error detected."));
      break;
    default: break;
  }
}

void SyncUserNotifications::OnDiskFull(SyncFolder* folder) {
  if (!ordinary(folder)) return;
  // Both counts stay 0 when the folder has no files controller, so the plural text then reads "0
  // files".
  int64_t pending = 0;
  int64_t size = 0;
  if (const auto& files = folder->GetFilesController()) files->GetPendingFilesStats(&pending, &size);
  const qstring name = folder->GetName();
  // One pending file takes the singular sentence; any other count, for example 3, fills the plural
  // format as "Not enough space to sync 3 files to 'Photos'".
  qstring text = pending == 1 ? localized("Not enough space to sync 1 file to '%s'", name)
                              : string_fmt(LocalizeString("Not enough space to sync %u files to '%s'"),
                                           static_cast<uint32_t>(pending), name.c_str());
  ShowError(folder, LocalizeString("Low disk space"), text);
}

void SyncUserNotifications::OnPeerFolderSyncError(SyncFolder* folder, SyncPeer* peer) {
  // Only the excessive-time-difference error of a peer is reported, and, unlike the other
  // handlers, service folders are not filtered out here.
  if (!folder || !peer || peer->sync_error_code != SE_MC_EXCESSIVE_TIME_DIFF) return;
  // When the manager lists the time difference among its active warnings, the user is told to fix
  // their own clock; otherwise only the one peer is named.
  if (manager_ && manager_->GetActiveWarnings().Has(SE_MC_EXCESSIVE_TIME_DIFF)) {
    ShowError(folder, LocalizeString("Invalid time"),
              string_fmt(LocalizeString("Time difference with other devices is more than %d minutes. Please "
                                        "correct your time settings and restart Sync."),
                         g_settings.sync_max_time_diff / 60));
  } else {
    ShowError(folder, LocalizeString("Time difference exceeded"),
              localized("Cannot sync with '%s'.", peer->GetDisplayName()));
  }
}

void SyncUserNotifications::OnFileLocked(SyncFolder* folder, SyncFileEntry* entry) {
  // The flag is checked again here, so an entry that is no longer marked locked by the time the
  // event arrives makes no notification.
  if (!ordinary(folder) || !entry || !entry->HasFlag(SyncFileEntry::kLocked)) return;
  ShowError(folder, localized("Can't sync '%s'", entry->GetName()),
            LocalizeString("File is locked by another application."));
}

void SyncUserNotifications::OnFileRenamedLocally(SyncFileEntry* entry, SyncFolder* folder) {
  if (!ordinary(folder) || !entry) return;
  const qstring name = entry->GetName();
  // Only an entry whose name on disk has a different length from its logical name is reported as
  // renamed; equal lengths return without a notification.
  if (entry->GetNameOnDisk().size() != name.size()) return;
  ShowError(folder, LocalizeString("Illegal characters replaced"),
            localized("'%s' was renamed using supported symbols.", name));
}

void SyncUserNotifications::OnFileTooLarge(SyncFolder* folder, SyncFileEntry* entry) {
  if (!ordinary(folder) || !entry) return;
  ShowError(folder, localized("'%s' is not synced", entry->GetName()),
            LocalizeString("File size is too large to be written on disk."));
}

void SyncUserNotifications::OnInvalidModificationTime(SyncFileEntry* entry, SyncFolder* folder) {
  // Only regular files are reported; folders and other entry types with a bad time are ignored.
  if (!ordinary(folder) || !entry || entry->GetType() != SyncFileEntry::kFile) return;
  ShowError(folder, LocalizeString("Invalid modification time"),
            localized("%s can cause other files to be rewritten.", entry->GetName()));
}

void SyncUserNotifications::OnNewAccessRequest(const std::shared_ptr<AccessRequest>& request) {
  // Requests missing the requester's identity or the folder, and requests not flagged as new, are
  // dropped, so a request already seen does not notify again.
  if (!request || !request->identity() || !request->folder() || !request->new_request() || !registry_) return;
  const char* category = NotificationCategoryText(NotificationCategory::kApprovalRequest);
  // The user name is what the requester claims: filled in as data.
  qstring text = string_fmt(LocalizeString("%s wants to access %s\nClick to view details."),
                            request->identity()->GetUserName().c_str(), request->folder()->GetName().c_str());
  std::shared_ptr<SyncNotification> notification = std::make_shared<SyncNotificationOpenMainWindow>(
      category, LocalizeString("Approval request"), text, kMainPage, 0, lifetime_of(request->folder()));
  registry_->OnShowNotification(notification);
}

void SyncUserNotifications::OnRequestApproved(SyncFolder* folder) {
  if (!ordinary(folder) || !registry_) return;
  const char* category = NotificationCategoryText(NotificationCategory::kAccessRequestApproved);
  // An approval opens the folder's path on disk when clicked, and the category text also serves as
  // the title.
  std::shared_ptr<SyncNotification> notification = std::make_shared<SyncNotificationOpenPath>(
      category, category, localized("You now have access to %s", folder->GetName()), folder->GetPath(), 0,
      lifetime_of(folder));
  registry_->OnShowNotification(notification);
}

void SyncUserNotifications::OnRequestRejected(SyncFolder* folder) {
  if (!ordinary(folder) || !registry_) return;
  const char* category = NotificationCategoryText(NotificationCategory::kAccessRequestDenied);
  // A refusal has no local folder to show, so its click opens the main window instead.
  std::shared_ptr<SyncNotification> notification = std::make_shared<SyncNotificationOpenMainWindow>(
      category, category, localized("Your access request for %s was denied", folder->GetName()), kMainPage, 0,
      lifetime_of(folder));
  registry_->OnShowNotification(notification);
}
