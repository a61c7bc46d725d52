// The toolkit of a run without a display: it records every call and answers
// with the failure values (no clipboard, pickers cancelled, alerts
// dismissed at once, questions answered "no"), or with answers a test
// scripted.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/DesktopToolkit.h"

class HeadlessToolkit : public DesktopToolkit {
 public:
  // The last calls, oldest first (at most 64 kept):
  // "clipboard <text>", "folder", "file <ext>", "alert <title>|<text>|<button>",
  // "ask <title>|<text>|<yes>|<no>".
  std::vector<std::string> Calls() const;
  // The next picker answers this path instead of "".
  void ScriptPick(const std::string& path);
  // The next question is answered so.
  void ScriptAnswer(bool yes);

  // The stand-in has no main loop: work runs on the calling thread.
  bool OnMainThread() override { return true; }
  void RunOnMainThreadAndWait(void (*work)(void*), void* context) override { work(context); }
  void SetClipboardText(const std::string& text) override;
  std::string ChooseFolder() override;
  std::string ChooseFile(const std::string& extension) override;
  void Alert(const std::string& title, const std::string& text, const std::string& button) override;
  bool Ask(const std::string& title, const std::string& text, const std::string& yes, const std::string& no) override;

 private:
  static constexpr size_t kCallLimit = 64;
  void record(std::string call);
  std::string next_pick();

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::deque<std::string> picks_;
  std::deque<bool> answers_;
};
