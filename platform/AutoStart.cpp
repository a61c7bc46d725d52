// Start at log-in through the XDG autostart entry (see AutoStart.h).
#include "platform/AutoStart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/TextFile.h"

std::string AutoStartFilePath() {
  std::string base = user_config_dir();
  if (base.empty()) return std::string();
  return base + "/autostart/qvsync.desktop";
}

bool IsAutoStartEnabled() {
  std::string path = AutoStartFilePath();
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string DesktopEntryQuote(const std::string& argument) {
  // Inside double quotes the entry format gives '"', '`', '$' and '\' a
  // backslash; '%' starts a field code everywhere and is doubled.
  std::string out = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

namespace {

std::mutex g_arguments_mutex;
std::vector<std::string> g_arguments;

std::string own_executable() {
  char buffer[4096];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return std::string();
  return std::string(buffer, static_cast<size_t>(n));
}

}  // namespace

void SetAutoStartArguments(const std::vector<std::string>& arguments) {
  std::lock_guard<std::mutex> lock(g_arguments_mutex);
  g_arguments = arguments;
}

bool SetAutoStartEnabled(bool enabled) {
  std::string path = AutoStartFilePath();
  if (path.empty()) return false;
  if (!enabled) return unlink(path.c_str()) == 0 || errno == ENOENT;
  std::vector<std::string> command{own_executable()};
  {
    std::lock_guard<std::mutex> lock(g_arguments_mutex);
    command.insert(command.end(), g_arguments.begin(), g_arguments.end());
  }
  std::string exec;
  for (const std::string& argument : command) {
    // A line break would end the Exec line early.
    if (argument.empty() || argument.find_first_of("\r\n") != std::string::npos) return false;
    exec += DesktopEntryQuote(argument) + " ";
  }
  // A start with the session keeps the main window closed.
  exec += "--minimized";
  std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Corvenloft Sync\n"
      "Exec=" +
      exec +
      "\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  return replace_text_file(path, entry);
}
