// The desktop logic's view of the running process: the process's sync
// manager, its folders and entries, the desktop UI object, the user-interface
// listeners and the desktop functions of the platform layer.
#pragma once

#include "desktop/DesktopLogicCore.h"

class DesktopLogicSystem : public DesktopLogicCore {
 public:
  bool IsReady() override;
  int32_t ResolveEntry(const qstring& path, DesktopEntry* out) override;
  DesktopFolderState FolderState(uint64_t folder_id) override;
  bool SelectForDownload(const DesktopEntry& entry) override;
  void RemoveFromDevice(const DesktopEntry& entry, bool completely) override;
  void CancelDownload(const DesktopEntry& entry) override;
  bool AnyPeerCanProvide(const DesktopEntry& entry) override;
  void FollowFolder(uint64_t folder_id, SyncCoreListener* listener) override;
  bool Identify(SyncFileEntry* entry, SyncFolder* folder, DesktopEntry* out) override;
  bool IsDirectory(const qstring& path) override;
  bool IsFile(const qstring& path) override;
  bool FindShareFolder(const qstring& path, bool read_only, DesktopShareFolder* out) override;
  void TellNewShare(uint64_t folder_id, int32_t result, bool read_only) override;
  void TellLinkShare(int32_t result) override;

  void ShowErrorWindow(int32_t code, const qstring& folder, const qstring& file) override;
  void OpenShareWindow(uint64_t folder_id) override;
  void SendSharePathEvent(const qstring& path) override;
  void OpenLinkInUI(const qstring& link) override;
  void Notify(const std::shared_ptr<SyncNotification>& notification) override;
  void OpenFile(const qstring& path) override;
  void CopyText(const qstring& text) override;
  void ReportFileAction(const char* action) override;
};
