// Calls of the HTML interface's actions straight from a test: the parameters
// as texts, the status, and the reply read back as JSON.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "DesktopUI/SyncWebInterface.h"
#include "foundation/bencoding.h"

using ActionParams = std::vector<std::pair<const char*, std::string>>;

struct ActionResult {
  uint16_t status = 0;
  BencEntity reply;
  std::string json;
};

inline ActionResult CallAction(const char* action, const ActionParams& params = {}, bool from_desktop = true,
                               bool from_loopback = false) {
  BencEntity p;
  p.init_dict();
  for (const auto& [name, value] : params) p.set_string(name, value.c_str());
  ActionResult result;
  result.reply.init_dict();
  result.status = SyncWebInterface::ProcessAction(action, &p, result.reply, from_desktop, from_loopback);
  result.json = result.reply.to_json_string().c_str();
  return result;
}
