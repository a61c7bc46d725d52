// Changing the web interface's log-in from the HTML interface: the user name
// and password that the browser's requests must carry.
#pragma once

#include <cstdint>

// The limit on password checks of the client that asks (the web layer's
// limit on failed log-ins of the client's address), so that the current
// password cannot be guessed here faster than by logging in.
class PasswordCheckLimit {
 public:
  // Whether the password may be checked now; a refusal counts as a failure.
  virtual bool Allowed() = 0;
  virtual void RecordFailure() = 0;

 protected:
  ~PasswordCheckLimit() = default;
};

// Sets `webui.username` and the password's credential, saving the settings
// file; answers an error code (0 on success, see foundation/ErrorCodes.h):
// 504 for an empty user name with a password, 503 for an empty password
// unless the configuration allows empty ones, 502 when a credential is stored
// and `oldpwd` is not its password, or when none is stored and `oldpwd` is
// not empty, 2 when none is stored and the request is not from this machine
// (the first credentials are taken only from there). With a limit, the
// current password is checked only while the limit allows it (else 502) and
// a mismatch counts as a failure; null for a caller that is no network
// client.
int32_t SetWebUICredentials(const char* username, const char* oldpwd, const char* newpwd, bool from_loopback,
                            PasswordCheckLimit* limit = nullptr);
