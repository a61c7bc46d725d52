// Placeholder progress icons: while a placeholder's file downloads, the
// placeholder shows the icon of its file type with a ring of the progress;
// when the download ends the custom icon goes. Progress arrives on the
// core's threads (SetPlaceholderProgress); at most kMaxPending placeholders
// wait to be drawn, a newer percent replacing a waiting older one and
// further placeholders dropped until the writer catches up. The writer draws
// one waiting picture per turn of the toolkit's main loop. While the
// file-manager link is alive, progress goes to it instead and no picture is
// drawn (the end of a download still removes a custom icon).
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "shell/FileIcons.h"

class PlaceHolderIcon {
 public:
  static constexpr size_t kMaxPending = 10;

  explicit PlaceHolderIcon(std::shared_ptr<FileIcons> icons);
  // Uninstalls; work already queued then does nothing.
  ~PlaceHolderIcon();
  PlaceHolderIcon(const PlaceHolderIcon&) = delete;
  PlaceHolderIcon& operator=(const PlaceHolderIcon&) = delete;

  // The file-manager link: whether it is alive, and where its progress
  // goes. Empty functions: no link.
  void SetLink(std::function<bool()> alive, std::function<void(const std::string&, int)> progress);

  // Any thread. Percent 0 to 100; 100: the download ended.
  void setProgressForFile(const std::string& path, int percent);
  bool isExtensionEnabled() const;

  // Where the platform layer's placeholder progress goes (the start-up
  // wiring registers it there): to the installed receiver, or nowhere while
  // none is. Any thread.
  static void ProgressToInstalled(const char* path, int percent);
  // Makes this the receiver of that progress; one at a time. Uninstalling
  // waits for calls in flight.
  void Install();
  void Uninstall();

  size_t pending() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  bool installed_ = false;
};
