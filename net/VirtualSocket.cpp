// Defaults of the carrier base (see VirtualSocket.h).
#include "net/VirtualSocket.h"

#include "crypto/FolderKey.h"

std::shared_ptr<FolderKey> VirtualSocket::GetFolderKey() const { return nullptr; }

bool VirtualSocket::GetRemotePeerId(uint8_t*) const { return false; }

Vector<uint8_t> VirtualSocket::GetRemoteUserId() const { return {}; }
