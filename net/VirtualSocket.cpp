// Defaults of the carrier base and the registered tunnel opener (see
// VirtualSocket.h).
#include "net/VirtualSocket.h"

#include <atomic>

#include "crypto/FolderKey.h"

namespace {

std::atomic<TunnelChannelOpener> g_opener{nullptr};

}  // namespace

std::shared_ptr<FolderKey> VirtualSocket::GetFolderKey() const { return nullptr; }

bool VirtualSocket::GetRemotePeerId(uint8_t*) const { return false; }

Vector<uint8_t> VirtualSocket::GetRemoteUserId() const { return {}; }

void set_tunnel_channel_opener(TunnelChannelOpener opener) { g_opener.store(opener); }

TunnelChannelOpener tunnel_channel_opener() { return g_opener.load(); }
