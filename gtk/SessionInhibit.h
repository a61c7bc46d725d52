// Holding the session awake while folders sync: an inhibit of idle and
// suspend asked of the desktop portal on the session bus
// ("org.freedesktop.portal.Inhibit", flags suspend and idle), released by
// closing the request it answered. The calls never block the main loop; a
// session without the portal holds nothing and says so once in the log.
#pragma once

#include <memory>
#include <string>

class SessionInhibit {
 public:
  explicit SessionInhibit(std::string reason);
  // Releases a hold.
  ~SessionInhibit();
  SessionInhibit(const SessionInhibit&) = delete;
  SessionInhibit& operator=(const SessionInhibit&) = delete;

  // Asks for the hold or releases it; asking twice holds once.
  void Hold(bool hold);
  bool wanted() const;
  // The portal's request while one is held ("" otherwise).
  std::string handle() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};
