// A ready desktop-logic core for tests of what reaches the file actions:
// every path under "/s/" is an entry of folder 41, the paths in
// `directories` are folders that are not synchronised, anything else is a
// file. What the logic asks of the user's side is recorded as lines.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "desktop/DesktopLogicCore.h"

class FileActionsCore : public DesktopLogicCore {
 public:
  using Lines = std::vector<std::string>;

  bool IsReady() override { return true; }
  int32_t ResolveEntry(const qstring& path, DesktopEntry* out) override {
    std::string p = path.c_str();
    if (p.rfind("/s/", 0) != 0) return 404;
    out->folder_id = 41;
    out->folder_path = "/s";
    out->relative = p.substr(3).c_str();
    out->full_path = path;
    out->name = out->relative;
    return 0;
  }
  DesktopFolderState FolderState(uint64_t) override { return {true, false, true}; }
  bool SelectForDownload(const DesktopEntry& e) override { return Note("select " + std::string(e.relative)); }
  void RemoveFromDevice(const DesktopEntry& e, bool completely) override {
    Note((completely ? "remove all " : "remove ") + std::string(e.relative));
  }
  void CancelDownload(const DesktopEntry& e) override { Note("cancel " + std::string(e.relative)); }
  bool AnyPeerCanProvide(const DesktopEntry&) override { return true; }
  void FollowFolder(uint64_t, SyncCoreListener*) override {}
  bool Identify(SyncFileEntry*, SyncFolder*, DesktopEntry*) override { return false; }
  bool IsDirectory(const qstring& path) override { return directories.count(path.c_str()) != 0; }
  bool IsFile(const qstring& path) override { return !IsDirectory(path); }
  bool FindShareFolder(const qstring&, bool, DesktopShareFolder*) override { return false; }
  void TellNewShare(uint64_t, int32_t, bool) override {}
  void TellLinkShare(int32_t) override {}
  void ShowErrorWindow(int32_t code, const qstring&, const qstring& file) override {
    Note("error " + std::to_string(code) + " " + std::string(file));
  }
  void OpenShareWindow(uint64_t) override {}
  void SendSharePathEvent(const qstring& path) override { Note("share path " + std::string(path)); }
  void OpenLinkInUI(const qstring&) override {}
  void Notify(const std::shared_ptr<SyncNotification>&) override {}
  void OpenFile(const qstring&) override {}
  void CopyText(const qstring&) override {}
  void ReportFileAction(const char*) override {}

  bool Note(const std::string& line) {
    std::lock_guard<std::mutex> lock(m_);
    lines_.push_back(line);
    return true;
  }
  // The lines recorded since the last call.
  Lines Take() {
    std::lock_guard<std::mutex> lock(m_);
    Lines out;
    out.swap(lines_);
    return out;
  }

  std::set<std::string> directories;

 private:
  std::mutex m_;
  Lines lines_;
};
