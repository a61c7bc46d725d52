// The desktop shell's services in the graphical run (see ShellParts.h).
#include "mac/Graphical/ShellParts.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "DesktopUI/SyncUIListenerController.h"
#include "core/SyncManager.h"
#include "desktop/SyncDesktopLogic.h"
#include "foundation/Clock.h"
#include "foundation/qvlog.h"
#include "gtk/ClipboardWatch.h"
#include "gtk/GtkFileIcons.h"
#include "gtk/LibnotifyPresenter.h"
#include "gtk/MainLoopPost.h"
#include "runtime/CoreLock.h"
#include "runtime/SettingsRecords.h"
#include "shell/DesktopExtensionRequests.h"
#include "shell/ExtensionLinkServer.h"
#include "shell/FolderIconManager.h"
#include "shell/MacNotifications.h"
#include "shell/MacSyncListenerNotifier.h"
#include "shell/PasteboardNotifier.h"
#include "shell/PlaceHolderIcon.h"
#include "startup/InstanceChannel.h"

struct ShellParts::Parts {
  SyncUIListenerController* registry = nullptr;
  SyncDesktopLogic* logic = nullptr;
  std::unique_ptr<MacSyncListenerNotifier> own_notifier;
  MacSyncListenerNotifier* notifier = nullptr;
  bool registered = false;
  std::unique_ptr<LibnotifyPresenter> presenter;
  std::shared_ptr<GtkFileIcons> icons;
  std::unique_ptr<FolderIconManager> folder_icons;
  std::unique_ptr<DesktopExtensionRequests> requests;
  std::unique_ptr<ExtensionLinkServer> link;
  std::unique_ptr<PlaceHolderIcon> placeholders;
  std::unique_ptr<ClipboardWatch> clipboard;
  std::vector<uint64_t> observers;
  // What the parts do when the core's state is loaded.
  std::vector<std::function<void()>> config_loaded;
  // False once stopped: work still queued on the main loop does nothing.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  void Observe(const char* name, MacSyncListenerNotifier::Observer observer) {
    observers.push_back(notifier->AddObserver(name, std::move(observer)));
  }
  void ObserveConfigLoaded(std::function<void()> work) {
    Observe(kOnConfigLoaded, [work](const ShellNotification&) { work(); });
    config_loaded.push_back(std::move(work));
  }
};

namespace {

constexpr uint32_t kLogShell = 0x2;

// The desktop logic the path receiver hands to while the parts run.
std::atomic<SyncDesktopLogic*> g_logic{nullptr};

int64_t now_ms() { return static_cast<int64_t>(get_milliseconds()); }

std::string joined(const std::string& folder, const char* name) {
  if (folder.empty() || folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

}  // namespace

ShellParts::ShellParts() = default;

void ShellParts::OpenPath(const char* path) {
  // The parts start about when the core has loaded its state: a path of the
  // program's own start may come before that.
  if (!g_logic.load()) WaitUntilCoreReady();
  if (SyncDesktopLogic* logic = g_logic.load())
    logic->OpenPath(path);
  else
    log_info(kLogShell, "Shell parts: a handed-over path is left: the desktop shell does not run");
}

ShellParts::~ShellParts() { Stop(); }

bool ShellParts::running() const { return parts_ != nullptr; }

MacSyncListenerNotifier* ShellParts::notifier() { return parts_ ? parts_->notifier : nullptr; }

bool ShellParts::Start(const Options& options) {
  if (parts_) {
    log_error("Shell parts: already running");
    return false;
  }
  auto p = std::make_unique<Parts>();
  p->registry = options.registry ? options.registry : SyncUIListenerController::GetInstance();
  p->logic = options.logic ? options.logic : SyncDesktopLogic::GetInstance();
  MacNotifications& notifications = MacNotifications::sharedInstance();
  p->notifier = options.notifier;
  if (!p->notifier) {
    CoreLock lock;
    p->notifier = dynamic_cast<MacSyncListenerNotifier*>(p->registry->FindListener(kMacSyncListenerName));
  }
  if (!p->notifier) {
    p->own_notifier = std::make_unique<MacSyncListenerNotifier>(PostToMainLoop, &notifications);
    p->notifier = p->own_notifier.get();
  }

  // Desktop notifications.
  p->presenter = std::make_unique<LibnotifyPresenter>(&notifications);
  if (p->presenter->ready()) {
    notifications.SetPresenter(p->presenter.get());
  } else {
    log_info(kLogShell, "Shell parts: no desktop notifications in this session");
    p->presenter.reset();
  }

  // Folder icons.
  p->icons = std::make_shared<GtkFileIcons>(joined(options.storage_folder, "icons"));
  p->folder_icons = std::make_unique<FolderIconManager>(p->icons, CoreIconFolderSource());
  FolderIconManager* folder_icons = p->folder_icons.get();
  p->Observe(kOnSyncFolderAdded, [folder_icons](const ShellNotification& n) {
    if (n.user_info) folder_icons->OnFolderAdded(n.user_info->folder_id);
  });
  p->Observe(kOnSyncFolderPermissionChanged, [folder_icons](const ShellNotification& n) {
    if (n.user_info) folder_icons->OnFolderPermissionChanged(n.user_info->folder_id);
  });
  p->Observe(kOnSyncFolderRemoved, [folder_icons](const ShellNotification& n) {
    if (n.user_info) folder_icons->OnFolderRemoved(n.user_info->path);
  });
  p->ObserveConfigLoaded([folder_icons] { folder_icons->OnConfigLoaded(); });

  // The file-manager link; removing from every device asks the user.
  if (options.file_manager_link) {
    p->requests = std::make_unique<DesktopExtensionRequests>(p->logic, PostToMainLoop);
    p->link = std::make_unique<ExtensionLinkServer>(CoreExtensionStatusSource());
    p->link->linker().SetRequests(p->requests.get());
    if (p->link->Start(ExtensionLinkServer::SocketPath(options.storage_folder.c_str()))) {
      FinderExtensionLinker* linker = &p->link->linker();
      auto folders_changed = [linker](const ShellNotification&) { linker->OnListOfFoldersChanged(); };
      for (const char* name :
           {kOnSyncFolderCreated, kOnSyncFolderDestroyed, kOnSyncFolderPermissionChanged, kOnSyncFolderMoved})
        p->Observe(name, folders_changed);
      p->ObserveConfigLoaded([linker] { linker->OnConfigLoaded(); });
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
  if (p->link) {
    ExtensionLinkServer* link = p->link.get();
    p->placeholders->SetLink([link] { return link->ExtensionAlive(); },
                             [link](const std::string& path, int percent) {
                               link->linker().SetProgressForFile(qstring(path), percent, now_ms());
                             });
  }
  p->placeholders->Install();

  // The clipboard.
  MacSyncListenerNotifier* notifier = p->notifier;
  PasteboardNotifier::startNotify([notifier] { notifier->Notify(PasteboardNotifier::kUpdated); });
  p->clipboard = std::make_unique<ClipboardWatch>();

  // Paths opened with the program.
  g_logic.store(p->logic);

  // Last, the core's events: every observer is in place.
  {
    CoreLock lock;
    if (p->own_notifier) {
      p->registered = p->registry->AddListener(p->notifier, kMacSyncListenerName);
      if (!p->registered) log_error("Shell parts: the notifier could not be registered");
    }
    p->registry->EnableUserNotifications(g_settings.notify_complete);
    // The state was loaded before the parts observed the notifier: they
    // hear it now, and only they (the run's own observers heard it). A
    // telling still queued may reach them as well: a second one does no
    // harm.
    SyncManager* manager = SyncManager::ExistingInstance();
    if (manager && manager->IsReady()) {
      for (const auto& work : p->config_loaded)
        PostToMainLoop([alive = p->alive, work] {
          if (*alive) work();
        });
    }
  }
  parts_ = std::move(p);
  return true;
}

void ShellParts::Stop() {
  if (!parts_) return;
  std::unique_ptr<Parts> p = std::move(parts_);
  *p->alive = false;
  g_logic.store(nullptr);
  if (p->registered) {
    CoreLock lock;
    p->registry->RemoveListener(p->notifier);
  }
  for (uint64_t token : p->observers) p->notifier->RemoveObserver(token);
  p->clipboard.reset();
  PasteboardNotifier::stopNotify();
  p->placeholders.reset();
  // The link's thread ends before the requests it calls go.
  if (p->link) {
    p->link->Stop();
    p->link->linker().SetRequests(nullptr);
  }
  p->link.reset();
  p->requests.reset();
  p->folder_icons.reset();
  p->icons.reset();
  MacNotifications& notifications = MacNotifications::sharedInstance();
  if (p->presenter) {
    notifications.SetPresenter(nullptr);
    p->presenter.reset();
  }
  p->own_notifier.reset();
}
