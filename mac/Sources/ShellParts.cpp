// The desktop shell's services in the graphical run (see ShellParts.h).
#include "mac/Sources/ShellParts.h"

#ifdef QV_GRAPHICAL_RUN

#include <cstdint>
#include <vector>

#include "core/SyncManager.h"
#include "desktop/SyncDesktopLogic.h"
#include "foundation/Clock.h"
#include "foundation/qvlog.h"
#include "gtk/ClipboardWatch.h"
#include "gtk/GtkFileIcons.h"
#include "gtk/LibnotifyPresenter.h"
#include "gtk/MainLoopPost.h"
#include "http/SyncUIListenerController.h"
#include "runtime/CoreLock.h"
#include "runtime/SettingsRecords.h"
#include "shell/DesktopExtensionRequests.h"
#include "shell/ExtensionLinkServer.h"
#include "shell/FolderIconManager.h"
#include "shell/MacNotifications.h"
#include "shell/MacSyncListenerNotifier.h"
#include "shell/PasteboardNotifier.h"
#include "shell/PlaceHolderIcon.h"

// Everything Start builds. Only the unique_ptr and shared_ptr members are owned; registry and
// logic point at the options' objects or at the singletons and are never freed here.
struct ShellParts::Parts {
  SyncUIListenerController* registry = nullptr;
  SyncDesktopLogic* logic = nullptr;
  std::unique_ptr<MacSyncListenerNotifier> notifier;
  // Whether AddListener succeeded, so that Stop removes only a listener that was really added.
  bool registered = false;
  std::unique_ptr<LibnotifyPresenter> presenter;
  std::shared_ptr<GtkFileIcons> icons;
  std::unique_ptr<FolderIconManager> folder_icons;
  std::unique_ptr<DesktopExtensionRequests> requests;
  std::unique_ptr<ExtensionLinkServer> link;
  std::unique_ptr<PlaceHolderIcon> placeholders;
  std::unique_ptr<ClipboardWatch> clipboard;
  // The tokens AddObserver returned, in order. Stop removes each one before it frees anything
  // their callbacks point at.
  std::vector<uint64_t> observers;

  // Registers the callback with the notifier and records its token, so the notifier must already
  // exist when this is called.
  void Observe(const char* name, MacSyncListenerNotifier::Observer observer) {
    observers.push_back(notifier->AddObserver(name, std::move(observer)));
  }
};

namespace {

constexpr uint32_t kLogShell = 0x2;

int64_t now_ms() { return static_cast<int64_t>(get_milliseconds()); }

// Joins with exactly one slash: ("a", "icons") and ("a/", "icons") both give "a/icons"; an empty
// folder gives plain "icons".
std::string joined(const std::string& folder, const char* name) {
  if (folder.empty() || folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

}  // namespace

ShellParts::ShellParts() = default;

ShellParts::~ShellParts() { Stop(); }

bool ShellParts::running() const { return parts_ != nullptr; }

MacSyncListenerNotifier* ShellParts::notifier() { return parts_ ? parts_->notifier.get() : nullptr; }

bool ShellParts::Start(const Options& options) {
  // A second Start without a Stop in between is refused and leaves the running parts untouched.
  if (parts_) {
    log_error("Shell parts: already running");
    return false;
  }
  // All parts are built in a local Parts and moved into parts_ only at the end, so running() stays
  // false until Start has finished.
  auto p = std::make_unique<Parts>();
  p->registry = options.registry ? options.registry : SyncUIListenerController::GetInstance();
  p->logic = options.logic ? options.logic : SyncDesktopLogic::GetInstance();
  MacNotifications& notifications = MacNotifications::sharedInstance();
  p->notifier = std::make_unique<MacSyncListenerNotifier>(PostToMainLoop, &notifications);

  // Desktop notifications.
  p->presenter = std::make_unique<LibnotifyPresenter>(&notifications);
  // The presenter is attached only when it is ready; otherwise it is dropped and the shared
  // notifications get no presenter from here.
  if (p->presenter->ready()) {
    notifications.SetPresenter(p->presenter.get());
  } else {
    log_info(kLogShell, "Shell parts: no desktop notifications in this session");
    p->presenter.reset();
  }

  // Folder icons.
  p->icons = std::make_shared<GtkFileIcons>(joined(options.storage_folder, "icons"));
  // The icon store is shared: the placeholders below hold the same GtkFileIcons.
  p->folder_icons = std::make_unique<FolderIconManager>(p->icons, CoreIconFolderSource());
  // The callbacks capture this raw pointer. It stays valid because Stop removes the observers
  // before it resets folder_icons.
  FolderIconManager* folder_icons = p->folder_icons.get();
  // A notification that carries no user_info is ignored by each of these callbacks.
  p->Observe(kOnSyncFolderAdded, [folder_icons](const ShellNotification& n) {
    if (n.user_info) folder_icons->OnFolderAdded(n.user_info->folder_id);
  });
  p->Observe(kOnSyncFolderPermissionChanged, [folder_icons](const ShellNotification& n) {
    if (n.user_info) folder_icons->OnFolderPermissionChanged(n.user_info->folder_id);
  });
  p->Observe(kOnSyncFolderRemoved, [folder_icons](const ShellNotification& n) {
    if (n.user_info) folder_icons->OnFolderRemoved(n.user_info->path);
  });
  p->Observe(kOnConfigLoaded, [folder_icons](const ShellNotification&) { folder_icons->OnConfigLoaded(); });

  // The file-manager link; removing from every device asks the user.
  if (options.file_manager_link) {
    p->requests = std::make_unique<DesktopExtensionRequests>(p->logic, PostToMainLoop);
    p->link = std::make_unique<ExtensionLinkServer>(CoreExtensionStatusSource());
    p->link->linker().SetRequests(p->requests.get());
    // When the socket cannot be served, both the link and the requests are dropped. No folder-list
    // observers are added, and the placeholders get no link.
    if (p->link->Start(ExtensionLinkServer::SocketPath(options.storage_folder.c_str()))) {
      FinderExtensionLinker* linker = &p->link->linker();
      auto folders_changed = [linker](const ShellNotification&) { linker->OnListOfFoldersChanged(); };
      for (const char* name :
           {kOnSyncFolderCreated, kOnSyncFolderDestroyed, kOnSyncFolderPermissionChanged, kOnSyncFolderMoved})
        p->Observe(name, folders_changed);
      p->Observe(kOnConfigLoaded, [linker](const ShellNotification&) { linker->OnConfigLoaded(); });
      p->Observe(kOnSelectiveSyncModeChanged, [linker](const ShellNotification& n) {
        if (n.user_info) linker->OnSelectiveSyncModeChanged(qstring(n.user_info->path));
      });
    } else {
      log_info(kLogShell, "Shell parts: the file-manager link is not served");
      p->link.reset();
      p->requests.reset();
    }
  }

  // Placeholder progress, to the link while its plugin answers.
  p->placeholders = std::make_unique<PlaceHolderIcon>(p->icons);
  // Placeholder progress is sent to the link only while the link is served. Each update is stamped
  // with the current milliseconds.
  if (p->link) {
    ExtensionLinkServer* link = p->link.get();
    p->placeholders->SetLink([link] { return link->ExtensionAlive(); },
                             [link](const std::string& path, int percent) {
                               link->linker().SetProgressForFile(qstring(path), percent, now_ms());
                             });
  }
  p->placeholders->Install();

  // The clipboard.
  MacSyncListenerNotifier* notifier = p->notifier.get();
  // The clipboard callback captures the notifier pointer, which is why Stop calls stopNotify
  // before it resets the notifier.
  PasteboardNotifier::startNotify([notifier] { notifier->Notify(PasteboardNotifier::kUpdated); });
  p->clipboard = std::make_unique<ClipboardWatch>();

  // Last, the core's events: every observer is in place.
  {
    // Registration comes last so that no core event reaches the notifier before every observer is
    // in place.
    CoreLock lock;
    p->registered = p->registry->AddListener(p->notifier.get(), kMacSyncListenerName);
    p->registry->EnableUserNotifications(g_settings.notify_complete);
    // The state was loaded before the notifier was registered: its parts
    // hear it now (under the lock, so never twice).
    SyncManager* manager = SyncManager::ExistingInstance();
    if (manager && manager->IsReady()) p->notifier->OnConfigLoaded();
  }
  // A failed registration still counts as started: running() becomes true, and Stop then skips
  // RemoveListener.
  if (!p->registered) log_error("Shell parts: the notifier could not be registered");
  parts_ = std::move(p);
  return true;
}

void ShellParts::Stop() {
  if (!parts_) return;
  // Parts_ is emptied first, so running() is false at once and a second Stop (such as the one in
  // the destructor) returns immediately.
  std::unique_ptr<Parts> p = std::move(parts_);
  // The listener is unregistered first, so no core event arrives while the parts are being torn
  // down.
  if (p->registered) {
    CoreLock lock;
    p->registry->RemoveListener(p->notifier.get());
  }
  // The observers go before the objects their callbacks capture are reset below.
  for (uint64_t token : p->observers) p->notifier->RemoveObserver(token);
  p->clipboard.reset();
  PasteboardNotifier::stopNotify();
  p->placeholders.reset();
  // The link's thread ends before the requests it calls go.
  if (p->link) {
    p->link->Stop();
    // The link's thread has stopped at this point, so the requests can be detached and then freed.
    p->link->linker().SetRequests(nullptr);
  }
  p->link.reset();
  p->requests.reset();
  p->folder_icons.reset();
  p->icons.reset();
  MacNotifications& notifications = MacNotifications::sharedInstance();
  // The presenter is detached from the shared notifications before it is freed, so they never keep
  // a dangling pointer.
  if (p->presenter) {
    notifications.SetPresenter(nullptr);
    p->presenter.reset();
  }
  // The notifier goes last, because the observers, the clipboard callback and the registry all
  // referred to it.
  p->notifier.reset();
}

#endif  // QV_GRAPHICAL_RUN
