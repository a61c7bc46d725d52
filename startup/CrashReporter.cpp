// The fatal-signal handler and the crash record it writes (see
// CrashReporter.h).
#include "startup/CrashReporter.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/CommandLine.h"
#include "foundation/DebugOptions.h"
#include "foundation/MemLogWrite.h"
#include "foundation/SysEnv.h"
#include "foundation/strfmt.h"
#include "foundation/strutil.h"
#include "runtime/LastCallbackText.h"

namespace {

const int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kSignalCount = sizeof kFatalSignals / sizeof kFatalSignals[0];

// Options a record may name, and whether their values may go with them.
struct AllowedOption {
  const char* name;
  bool with_value;
};
const AllowedOption kAllowedOptions[] = {
    {"config", false},     {"storage", false},  {"uipath", false},     {"directory", false},
    {"testfolder", false}, {"identity", false}, {"debug", false},      {"minimized", false},
    {"hide", false},       {"help", false},     {"speed_limit", true}, {"rescan_interval", true},
};

// What the handler writes before the log: prepared in one of two slots and
// published by swapping the pointer, so the handler always sees a whole one.
struct Prepared {
  char path[4096];
  char header[8192];
  size_t header_length;
};
Prepared g_slots[2];
std::atomic<Prepared*> g_live{nullptr};
int g_next_slot = 0;

// Kept from InstallCrashReporter for each new preparation.
qstring* g_arguments = nullptr;
bool g_graphical = false;
int64_t g_start_seconds = 0;

struct sigaction g_previous[kSignalCount];
bool g_installed = false;
std::atomic<int> g_entered{0};
void* g_alt_stack = nullptr;

bool all_digits(const char* text) {
  if (!text || !*text) return false;
  for (const char* p = text; *p; p++)
    if (*p < '0' || *p > '9') return false;
  return true;
}

void write_text(int fd, const char* text) { write_all_signal_safe(fd, text, strlen(text)); }

// "Signal: <number>\n" without the formatter.
void write_signal_line(int fd, int signal_number) {
  char line[32] = "Signal: ";
  size_t n = 8;
  char digits[12];
  size_t d = 0;
  unsigned v = static_cast<unsigned>(signal_number);
  do {
    digits[d++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0 && d < sizeof digits);
  while (d > 0) line[n++] = digits[--d];
  line[n++] = '\n';
  write_all_signal_safe(fd, line, n);
}

void on_fatal_signal(int signal_number, siginfo_t*, void*) {
  // One record per process: a second thread that fails meanwhile waits for
  // the first one's end to end the process.
  if (g_entered.exchange(1) != 0) {
    for (;;) pause();
  }
  const Prepared* p = g_live.load();
  if (p && p->path[0]) {
    int fd = open(p->path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      write_all_signal_safe(fd, p->header, p->header_length);
      write_signal_line(fd, signal_number);
      write_text(fd, "Log:\n");
      mem_log_write_fd(fd);
      char callback[320];
      size_t n = last_used_callback_text_into(callback, sizeof callback);
      if (n > 0) {
        write_all_signal_safe(fd, callback, n);
        write_all_signal_safe(fd, "\n", 1);
      }
      close(fd);
    }
  }
  // The handler that was there before (the default action, or a
  // sanitizer's report) then ends the process as the signal would have.
  struct sigaction next;
  memset(&next, 0, sizeof next);
  next.sa_handler = SIG_DFL;
  sigemptyset(&next.sa_mask);
  for (int i = 0; i < kSignalCount; i++)
    if (kFatalSignals[i] == signal_number && g_previous[i].sa_handler != SIG_IGN) next = g_previous[i];
  sigaction(signal_number, &next, nullptr);
  raise(signal_number);
}

// Fills the free slot and publishes it.
void prepare(const char* folder) {
  Prepared& slot = g_slots[g_next_slot];
  g_next_slot ^= 1;
  slot.path[0] = '\0';
  if (folder && *folder) {
    qstring dir(folder);
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    format_buf(slot.path, sizeof slot.path, "%s/%Ld.%d.crash", dir.c_str(), g_start_seconds,
               static_cast<int>(getpid()));
  }
  char exe[4096] = {};
  get_executable_path(nullptr, exe, sizeof exe);
  qstring header;
  header += "ProductName: Corvenloft Sync\n";
  header += "ProductDisplayName: Corvenloft Sync\n";
  header += "Version: 1.0.0.0\n";
  const qstring server = get_update_server();
  if (!server.empty())
    header += string_fmt("URL: %s/dump.php?pl=linux&cl=Corvenloft%%20Sync&v=%d\n", server.c_str(), 33751047);
  header += string_fmt("QVVERSION: %i\n", 33751047);
  header += string_fmt("QVARGS: %s\n", g_arguments ? g_arguments->c_str() : "");
  header += string_fmt("QVPATH: %s\n", exe);
  header += string_fmt("QVNOGUI: %d\n", g_graphical ? 0 : 1);
  header += string_fmt("Started: %Ld\nProcess: %d\n", g_start_seconds, static_cast<int>(getpid()));
  size_t n = header.size() < sizeof slot.header ? header.size() : sizeof slot.header;
  memcpy(slot.header, header.c_str(), n);
  slot.header_length = n;
  g_live.store(&slot);
}

}  // namespace

qstring CrashArgumentsText(int argc, const char* const* argv) {
  CommandLine cl;
  cl.Parse(argc, argv);
  qstring text;
  for (const CommandLineOption& o : cl.Records()) {
    if (o.kind != 1) continue;
    for (const AllowedOption& allowed : kAllowedOptions) {
      if (string_compare_ci(o.name.c_str(), allowed.name) != 0) continue;
      if (!text.empty()) text += ' ';
      text += "--";
      text += allowed.name;
      for (int i = 0; allowed.with_value && i < o.value_count(); i++) {
        if (!all_digits(o.value(i))) continue;
        text += ' ';
        text += o.value(i);
      }
      break;
    }
  }
  return text;
}

void InstallCrashReporter(int argc, const char* const* argv, bool graphical) {
  if (g_installed) return;
  if (!g_arguments) g_arguments = new qstring();  // read by every preparation
  *g_arguments = CrashArgumentsText(argc, argv);
  g_graphical = graphical;
  g_start_seconds = static_cast<int64_t>(time(nullptr));
  g_entered.store(0);
  prepare(nullptr);
  // A stack overflow of the main thread leaves no stack for the handler:
  // it runs on a stack of its own there (unless one is set already, as the
  // sanitizers do).
  stack_t current;
  memset(&current, 0, sizeof current);
  const bool has_stack = sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE);
  if (!g_alt_stack && !has_stack) {
    g_alt_stack = malloc(SIGSTKSZ < 65536 ? 65536 : SIGSTKSZ);
    if (g_alt_stack) {
      stack_t ss;
      memset(&ss, 0, sizeof ss);
      ss.ss_sp = g_alt_stack;
      ss.ss_size = SIGSTKSZ < 65536 ? 65536 : SIGSTKSZ;
      sigaltstack(&ss, nullptr);
    }
  }
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_sigaction = on_fatal_signal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  // A second fault inside the handler takes the default action at once.
  sigemptyset(&action.sa_mask);
  for (int s : kFatalSignals) sigaddset(&action.sa_mask, s);
  for (int i = 0; i < kSignalCount; i++) sigaction(kFatalSignals[i], &action, &g_previous[i]);
  g_installed = true;
}

void UninstallCrashReporter() {
  if (!g_installed) return;
  for (int i = 0; i < kSignalCount; i++) sigaction(kFatalSignals[i], &g_previous[i], nullptr);
  g_installed = false;
  g_live.store(nullptr);
}

void SetCrashRecordFolder(const char* folder) {
  if (!g_installed) return;
  prepare(folder);
}

qstring CrashRecordPath() {
  const Prepared* p = g_live.load();
  return p ? qstring(p->path) : qstring();
}
