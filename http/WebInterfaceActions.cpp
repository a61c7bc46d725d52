// The web interface's own actions and the hand-over of the others (see
// WebInterfaceActions.h).
#include "http/WebInterfaceActions.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "DesktopUI/SyncWebInterface.h"
#include "DesktopUI/WebUICredentials.h"
#include "core/SyncManager.h"
#include "foundation/ErrorCodes.h"
#include "foundation/FileUtil.h"
#include "foundation/bencoding.h"
#include "foundation/strfmt.h"
#include "foundation/strutil.h"
#include "http/DebugLogReaders.h"
#include "http/HttpAuth.h"
#include "http/HttpSessionConnection.h"
#include "http/LogDownload.h"
#include "http/LoginLimiter.h"
#include "runtime/FolderPaths.h"
#include "runtime/SettingsRecords.h"
#include "runtime/settings.h"
#include "sync/FolderState.h"

namespace {

const char kJson[] = "application/json; charset=utf-8";

// Core error codes of directory browsing.
constexpr int32_t kErrorNotFound = 100;
constexpr int32_t kErrorNoAccess = 101;
constexpr int32_t kErrorExists = 109;

// An action served here fills the reply, or answers the connection itself
// and says so.
enum Served { kReplyReady, kAnswered };
using LocalAction = Served (*)(HttpSessionConnection& c, BencEntity& reply);

void SetError(BencEntity& reply, int32_t code) {
  reply.set_int("error", code);
  qstring message;
  get_error_message(message, code);
  reply.set_string_utf8("message", message.c_str());
}

SyncManager& Manager() { return *SyncManager::Instance(); }

Served Credentials(HttpSessionConnection&, BencEntity& reply) {
  BencEntity* value = reply.set_dict("value");
  const char* name = g_webui_settings.username;
  value->set_string_utf8("username", name ? name : "");
  value->set_bool("haspassword", http_credential_stored());
  return kReplyReady;
}

bool LessIgnoringCase(const qstring& a, const qstring& b) { return string_compare_ci(a.c_str(), b.c_str()) < 0; }

Served GetDir(HttpSessionConnection& c, BencEntity& reply) {
  const char* given = c.get_param("dir");
  qstring dir = given ? given : "";
  // Browsing stays inside what the directory policy lets a folder lead to.
  if (!Manager().CheckFolderPathPolicy(dir.c_str(), 1, nullptr)) {
    SetError(reply, kFolderErrorRestricted);
    return kReplyReady;
  }
  const bool allowed_as_folder = Manager().CheckFolderPathPolicy(dir.c_str(), 0, nullptr);
  if (dir.empty() || dir.back() != '/') dir += "/";
  std::vector<qstring> names;
  if (list_directory(names, dir.c_str(), false) != 0) {
    SetError(reply, kErrorNotFound);
    return kReplyReady;
  }
  std::sort(names.begin(), names.end(), LessIgnoringCase);
  const bool with_files = c.get_param("files") != nullptr;
  BencEntity* folders = reply.set_list("folders");
  BencEntity* files = with_files ? reply.set_list("files") : nullptr;
  for (const qstring& name : names) {
    qstring path = dir;
    path += name;
    if (is_directory(ResolveRealPath(path.c_str()).c_str()) &&
        Manager().CheckFolderPathPolicy(path.c_str(), 1, nullptr))
      folders->list_append_string(path.c_str());
    else if (files && allowed_as_folder)
      files->list_append_string(path.c_str());
  }
  return kReplyReady;
}

// The permission bits that apply to the effective user: the owner's, the
// group's, or the others'.
mode_t AccessBits(const struct stat& st) {
  if (st.st_uid == geteuid()) return (st.st_mode >> 6) & 7;
  if (st.st_gid == getegid()) return (st.st_mode >> 3) & 7;
  gid_t groups[256];
  int count = getgroups(256, groups);
  for (int i = 0; i < count; i++)
    if (groups[i] == st.st_gid) return (st.st_mode >> 3) & 7;
  return st.st_mode & 7;
}

Served GetAttr(HttpSessionConnection& c, BencEntity& reply) {
  const char* path = c.get_param("path");
  // Nothing outside the directory policy is described, not even whether it
  // exists.
  if (path && *path && !Manager().CheckFolderPathPolicy(path, 1, nullptr)) {
    SetError(reply, kFolderErrorRestricted);
    return kReplyReady;
  }
  struct stat st;
  if (!path || !*path || lstat(path, &st) != 0) {
    SetError(reply, kErrorNoAccess);
    return kReplyReady;
  }
  mode_t bits = AccessBits(st);
  reply.set_bool("read", (bits & 4) != 0);
  reply.set_bool("write", (bits & 2) != 0);
  reply.set_bool("exec", (bits & 1) != 0);
  reply.set_bool("dir", S_ISDIR(st.st_mode));
  reply.set_int64("available_space", get_free_disk_space(path));
  return kReplyReady;
}

Served AddDir(HttpSessionConnection& c, BencEntity& reply) {
  const char* dir = c.get_param("dir");
  if (!dir) {
    c.send_invalid_request();
    return kAnswered;
  }
  qstring resolved;
  if (!Manager().CheckFolderPathPolicy(dir, 2, &resolved) || resolved.empty()) {
    SetError(reply, kFolderErrorRestricted);
    return kReplyReady;
  }
  qstring shown = resolved;
  if (shown.back() != '/') shown += "/";
  reply.set_string_utf8("path", shown.c_str());
  size_t cut = resolved.rfind('/');
  // "/" and a first-level name have no directory to be made inside.
  if (cut == qstring::npos || cut == 0 || cut + 1 >= resolved.size()) {
    SetError(reply, kErrorNoAccess);
    return kReplyReady;
  }
  qstring parent(resolved.substr(0, cut));
  qstring name(resolved.substr(cut + 1));
  int error = create_subdirectory(name.c_str(), parent.c_str());
  if (error == 0 && is_directory(resolved.c_str())) return kReplyReady;
  SetError(reply, error == ENOENT ? kErrorNotFound : error == EEXIST ? kErrorExists : kErrorNoAccess);
  return kReplyReady;
}

Served GetFolderSettings(HttpSessionConnection&, BencEntity& reply) {
  reply.set_dict("folders")->set_string_utf8("default", Manager().GetDirectoryRoot(false).c_str());
  return kReplyReady;
}

Served GetLog(HttpSessionConnection& c, BencEntity& reply) {
  // Each browser session reads from its own place in the log, so that two
  // pages never take each other's lines.
  const qstring& guid = c.request().session_guid;
  const char* named = c.get_param("sessionid");
  qstring reader = !guid.empty() ? string_fmt("session %s", guid)
                   : named       ? string_fmt("session %s", named)
                                 : string_fmt("address %a", c.peer());
  BencEntity* lines = reply.set_list("lines");
  for (const qstring& line : DebugLogReaders::Instance().Read(reader)) lines->list_append_string(line.c_str());
  return kReplyReady;
}

Served DownloadLog(HttpSessionConnection& c, BencEntity&) {
  send_log_download(&c);
  return kAnswered;
}

Served Events(HttpSessionConnection& c, BencEntity& reply) {
  int code = c.hold_for_events();
  if (code == 0) return kAnswered;  // answered when events come
  qstring message;
  get_error_message(message, code);
  reply.set_string_utf8("error", message.c_str());
  reply.set_int("status", code);
  return kReplyReady;
}

struct LocalRow {
  const char* name;
  LocalAction action;
};

const LocalRow kLocal[] = {
    {"credentials", Credentials},
    {"getdir", GetDir},
    {"getattr", GetAttr},
    {"adddir", AddDir},
    {"getfoldersettings", GetFolderSettings},
    {"getlog", GetLog},
    {"downloadlog", DownloadLog},
    {"events", Events},
};

LocalAction FindLocal(const char* name) {
  for (const LocalRow& row : kLocal)
    if (strcmp(row.name, name) == 0) return row.action;
  return nullptr;
}

// The request's parameters as the dispatcher takes them; the first of a
// repeated name holds, as for every other reader of the request.
BencEntity ParamDict(const HttpRequest& request) {
  BencEntity params;
  params.init_dict();
  for (const auto& [name, value] : request.params)
    if (!params.find(name.c_str())) params.set_string(name.c_str(), value.data(), static_cast<int64_t>(value.size()));
  return params;
}

// The current password a page gives (to change the credentials) is checked
// within the log-in limit of its address and counts with its log-ins.
class AddressLoginLimit final : public PasswordCheckLimit {
 public:
  explicit AddressLoginLimit(const SockAddr& peer) : peer_(peer) {}
  bool Allowed() override { return LoginLimiter::Instance().Allowed(peer_); }
  void RecordFailure() override { LoginLimiter::Instance().RecordFailure(peer_); }

 private:
  SockAddr peer_;
};

void SendReply(HttpSessionConnection& c, int status, const BencEntity& reply) {
  qstring body = reply.to_json_string();
  c.send_header(body.size(), status, kJson, nullptr, true, true, nullptr, false);
  c.write(body.data(), body.size());
  c.finish_response();
}

// A browser's log-in ends the user name at its first colon: a name with one,
// once set, would let no one in, the owner included.
bool NamesUserWithColon(const char* action, BencEntity& params) {
  if (strcmp(action, "setcredentials") != 0 && strcmp(action, "setlicenseagreed") != 0) return false;
  size_t length = 0;
  const char* name = params.get_bytes("username", &length);
  return name && memchr(name, ':', length) != nullptr;
}

}  // namespace

void ProcessHttpAction(HttpSessionConnection& c) {
  const char* action = c.get_param("action");
  if (!action) {
    c.send_invalid_request();
    return;
  }
  BencEntity reply;
  reply.init_dict();
  LocalAction local = FindLocal(action);
  // Before the user terms are accepted these are refused as every action
  // past the terms is.
  if (local && !g_settings.is_firstrun_window_shown) {
    reply.set_string("error", "Need to agree with the user terms");
    reply.set_int("status", 500);
    SendReply(c, 500, reply);
    return;
  }
  if (!local) {
    BencEntity params = ParamDict(c.request());
    if (NamesUserWithColon(action, params)) {
      reply.set_string("error", "The user name may not hold a colon (':'): a browser could not log in with it");
      reply.set_int("status", 500);
      SendReply(c, 500, reply);
      return;
    }
    // First credentials are taken only from this machine.
    AddressLoginLimit limit(c.peer());
    uint16_t status = SyncWebInterface::ProcessAction(action, &params, reply, false, c.peer().is_loopback(), &limit);
    SendReply(c, status, reply);
    return;
  }
  if (local(c, reply) == kAnswered) return;
  if (!reply.find("status")) reply.set_int("status", 200);
  SendReply(c, 200, reply);
}
