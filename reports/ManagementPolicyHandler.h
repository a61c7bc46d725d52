// What the core does with a management console's "policy" and "action"
// messages. The management client sits below the core, so the core registers
// a handler at start-up; the client calls it on the sync thread with the core
// lock held, and announces the device's folders after every policy.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class BencEntity;
class FolderConfig;
class FolderKey;

// The client's side that a policy reads and changes; `ManagedClient`
// implements it.
class ManagementPolicyContext {
 public:
  virtual ~ManagementPolicyContext() = default;
  // The state name and the policy id that begin the client's log lines.
  virtual const char* StateName() const = 0;
  virtual int64_t PolicyId() const = 0;
  // The configured management server, "host:port" as written.
  virtual const std::string& ManagementHost() const = 0;
  // Tells the server that a folder of this key could not be added.
  virtual void SendShareError(const FolderKey& key, int code) = 0;
  // The connectivity lists a policy named (its folder configuration).
  virtual void SetFolderConfig(std::shared_ptr<FolderConfig> config) = 0;
  // Where the client history goes; an unchanged address keeps the reporter.
  virtual void SetEventsServerAddress(const std::string& address) = 0;
  // Tells the server that a setting a policy named was refused (`code` and
  // `reason` say why): the client reports it like a folder's share error,
  // with the setting's name in place of the share id. Without a client
  // that reports it, the refusal is only logged.
  virtual void SendSettingError(const std::string& /*name*/, int /*code*/, const std::string& /*reason*/) {}
};

class ManagementPolicyHandler {
 public:
  virtual ~ManagementPolicyHandler() = default;
  // Applies a "policy" message; true when its folders and advanced settings
  // all applied, and only then does the client record the policy's id.
  virtual bool ApplyPolicy(ManagementPolicyContext& client, const BencEntity& policy) = 0;
  // Carries out an "action" message; false for anything but a complete
  // "upload_logs".
  virtual bool OnAction(ManagementPolicyContext& client, const BencEntity& action) = 0;
};

// Installed once at start-up (null removes it); without one, policies and
// actions are logged and ignored.
void SetManagementPolicyHandler(ManagementPolicyHandler* handler);
ManagementPolicyHandler* GetManagementPolicyHandler();
