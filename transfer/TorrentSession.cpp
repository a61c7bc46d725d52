// The transfer session (see TorrentSession.h).
#include "transfer/TorrentSession.h"

TorrentSession* TorrentSession::Instance() {
  static TorrentSession* instance = new TorrentSession;
  return instance;
}
