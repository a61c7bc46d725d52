// The dispatcher's frame: the core lock, the user-terms gate, the unknown
// name and the final status. The actions themselves are the groups'.
#include "DesktopUI/SyncWebInterface.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "DesktopUI/WebActions.h"
#include "core/SyncManager.h"
#include "foundation/bencoding.h"
#include "foundation/templates.h"
#include "runtime/CoreLock.h"
#include "runtime/settings.h"

namespace {

// Atomics let these switches be set and read from any thread without the core lock.
std::atomic<bool> g_debug_actions{false};
std::atomic<SyncWebInterface::EmailSubscriber> g_email_subscriber{nullptr};

// These run before the user has agreed to the user terms; every other
// action is refused until then.
const char* const kBeforeTerms[] = {"userlang",   "getsysteminfo", "version",
                                    "getappinfo", "licenseagreed", "setlicenseagreed"};

// A linear search by exact name; the list holds only six entries.
bool runs_before_terms(const char* action) {
  for (const char* name : kBeforeTerms)
    if (strcmp(name, action) == 0) return true;
  return false;
}

// The groups are searched in this order and the first row with the same name wins, so a name
// repeated in a later group is never reached.
ActionHandler find_handler(const char* action) {
  for (auto group : {AppActions, FolderActions, DeviceActions, SettingsActions, LinkActions})
    for (const ActionRow& row : group())
      if (strcmp(row.name, action) == 0) return row.handler;
  return nullptr;
}

// Any "status" a handler wrote is erased first, so the reply carries exactly the code that is
// returned.
uint16_t finish(BencEntity& reply, uint16_t status) {
  reply.erase("status");
  reply.set_int("status", status);
  return status;
}

}  // namespace

const char* ActionCall::Param(const char* name) const {
  // Parameters that are absent, not a dictionary or not a string all read as null, so handlers
  // treat each of these cases as a missing parameter.
  if (!params || !params->is_dict()) return nullptr;
  const BencEntity* value = params->find(name);
  if (!value || !value->is_string()) return nullptr;
  return value->get_bytes();
}

uint16_t ActionCall::Fail(const char* text) {
  // Erasing first makes the last failure's text the one the page sees.
  reply.erase("error");
  reply.set_string("error", text);
  return 500;
}

uint16_t ActionCall::Unknown() {
  reply.erase("error");
  reply.set_string("error", "unknown function");
  return 400;
}

void ActionCall::SetValue(BencEntity& value) {
  reply.erase("value");
  reply.insert("value", value);
}

// Only the exact text "true" is true; null and the empty string are quietly false.
bool ParseBoolParam(const char* text) {
  if (text && strcmp(text, "true") == 0) return true;
  // Pages send "true" or "false"; anything else is a page fault worth a line.
  if (text && *text && strcmp(text, "false") != 0) assert_failed(__FILE__, __LINE__);
  return false;
}

bool ParseDecimalParam(const char* text, int64_t* out) {
  if (!text) return false;
  // One leading minus is allowed; the next character must be a digit, so "", "+5", " 5" and "-"
  // are rejected before strtoll runs.
  const char* digits = *text == '-' ? text + 1 : text;
  if (!isdigit(static_cast<unsigned char>(*digits))) return false;
  errno = 0;
  char* end = nullptr;
  long long value = strtoll(text, &end, 10);
  // The whole text must be consumed and in range: "12" gives 12, "-12" gives -12, "12a" or a value
  // beyond 64 bits gives false and leaves *out untouched.
  if (*end || errno == ERANGE) return false;
  *out = value;
  return true;
}

SyncFolder* FindFolderParam(const ActionCall& call) {
  const char* text = call.Param("folderid");
  if (!text || !*text) return nullptr;
  char* end = nullptr;
  unsigned long long id = strtoull(text, &end, 10);
  // Trailing characters or a leading minus give null, since strtoull would otherwise wrap "-1"
  // into a huge id.
  if (*end || text[0] == '-') return nullptr;
  SyncManager* manager = SyncManager::ExistingInstance();
  // Before the manager exists, no folder can be found.
  return manager ? manager->FindFolderById(id) : nullptr;
}

void SyncWebInterface::EnableDebugActions(bool on) { g_debug_actions.store(on); }

bool SyncWebInterface::DebugActionsEnabled() { return g_debug_actions.load(); }

void SyncWebInterface::SetEmailSubscriber(EmailSubscriber subscriber) { g_email_subscriber.store(subscriber); }

SyncWebInterface::EmailSubscriber SyncWebInterface::GetEmailSubscriber() { return g_email_subscriber.load(); }

uint16_t SyncWebInterface::ProcessAction(const char* action, const BencEntity* params, BencEntity& reply,
                                         bool from_desktop, bool from_loopback, PasswordCheckLimit* password_limit) {
  // The lock is held until return, so every handler runs and writes its reply under the core lock.
  CoreLock lock;
  if (!reply.is_dict()) reply.init_dict();
  ActionCall call{action, params, reply, from_desktop, from_desktop || from_loopback, &lock, password_limit};
  if (!action || !*action) return finish(reply, call.Fail("Action is not set"));
  ActionHandler handler = find_handler(action);
  // Lookup comes before the terms gate, so an unknown name still gets 400 before agreement, while
  // a known action outside the early list gets 500.
  if (handler && !runs_before_terms(action) && !g_settings.is_firstrun_window_shown)
    return finish(reply, call.Fail("Need to agree with the user terms"));
  if (!handler) return finish(reply, call.Unknown());
  return finish(reply, handler(call));
}
