// The registered services of file entries and their defaults (see
// EntryServices.h).
#include "files/EntryServices.h"

#include <cstring>

#include "runtime/NetworkLock.h"
#include "transfer/TorrentFile.h"
#include "transfer/TorrentSession.h"

namespace {

// Replaced whole on each registration. Null members fall back to the default on each call.
EntryServices g_services;

}  // namespace

void RegisterEntryServices(const EntryServices& services) { g_services = services; }

bool EntryRemoveLoadedTransfer(const uint8_t info_hash[20]) {
  if (g_services.remove_loaded_transfer) return g_services.remove_loaded_transfer(info_hash);
  // The default holds the network lock across both the look-up and the removal.
  NetworkLock lock;
  TorrentFile* transfer = TorrentSession::Instance()->FindTorrentFile(info_hash);
  if (!transfer) return false;
  transfer->Remove();
  return true;
}

qstring EntryPlaceholderSuffix(const char* name, bool folder) {
  if (g_services.placeholder_suffix) return g_services.placeholder_suffix(name, folder);
  return folder ? ".qvsc" : ".qvs";
}

bool EntryIsPlaceholderPath(const char* path) {
  if (g_services.is_placeholder_path) return g_services.is_placeholder_path(path);
  if (!path) return false;
  size_t n = strlen(path);
  // The search starts five characters from the end, or at the start of a shorter path. "a.qvsc"
  // matches, but "x.qvs.tmp" does not, because its tail is "s.tmp".
  const char* tail = path + (n > 5 ? n - 5 : 0);
  return strstr(tail, ".qvs") != nullptr;
}
