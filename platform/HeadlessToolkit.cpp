// The recording toolkit stand-in, and the installed toolkit.
#include "platform/HeadlessToolkit.h"

#include <atomic>

namespace {
std::atomic<DesktopToolkit*> g_toolkit{nullptr};
}  // namespace

void SetDesktopToolkit(DesktopToolkit* toolkit) { g_toolkit.store(toolkit); }

DesktopToolkit& GetDesktopToolkit() {
  // Allocated once and never deleted, so the reference returned below stays valid for every
  // caller, whichever thread asks and however late.
  static HeadlessToolkit* headless = new HeadlessToolkit();  // lives as long as the process
  DesktopToolkit* t = g_toolkit.load();
  // The headless toolkit answers whenever none is installed, including after
  // SetDesktopToolkit(nullptr) is called.
  return t ? *t : *headless;
}

std::vector<std::string> HeadlessToolkit::Calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

void HeadlessToolkit::ScriptPick(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  picks_.push_back(path);
}

void HeadlessToolkit::ScriptAnswer(bool yes) {
  std::lock_guard<std::mutex> lock(mutex_);
  answers_.push_back(yes);
}

// Called only with mutex_ held by the public method; once kCallLimit calls are kept the oldest is
// erased first, so with 64 kept a 65th call drops call 1 and Calls() still returns 64 entries.
void HeadlessToolkit::record(std::string call) {
  if (calls_.size() >= kCallLimit) calls_.erase(calls_.begin());
  calls_.push_back(std::move(call));
}

// Caller holds mutex_; scripted picks are used in the order given, and once they run out every
// picker gets "" as if cancelled.
std::string HeadlessToolkit::next_pick() {
  if (picks_.empty()) return std::string();
  std::string p = picks_.front();
  picks_.pop_front();
  return p;
}

void HeadlessToolkit::SetClipboardText(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  record("clipboard " + text);
}

// ChooseFolder and ChooseFile take from the same queue of picks, so a pick scripted for one is
// consumed by whichever picker runs first.
std::string HeadlessToolkit::ChooseFolder() {
  std::lock_guard<std::mutex> lock(mutex_);
  record("folder");
  return next_pick();
}

std::string HeadlessToolkit::ChooseFile(const std::string& extension) {
  std::lock_guard<std::mutex> lock(mutex_);
  record("file " + extension);
  return next_pick();
}

void HeadlessToolkit::Alert(const std::string& title, const std::string& text, const std::string& button) {
  std::lock_guard<std::mutex> lock(mutex_);
  record("alert " + title + "|" + text + "|" + button);
}

bool HeadlessToolkit::Ask(const std::string& title, const std::string& text, const std::string& yes,
                          const std::string& no) {
  std::lock_guard<std::mutex> lock(mutex_);
  record("ask " + title + "|" + text + "|" + yes + "|" + no);
  // With no scripted answer left the question is answered "no".
  if (answers_.empty()) return false;
  bool answer = answers_.front();
  answers_.pop_front();
  return answer;
}
