// The registered maker of folders' invitations (see FolderInvitations.h).
#include "sync/FolderInvitations.h"

namespace {
FolderInvitationsMaker g_maker = nullptr;
}  // namespace

void SetFolderInvitationsMaker(FolderInvitationsMaker maker) { g_maker = maker; }

FolderInvitationsMaker GetFolderInvitationsMaker() { return g_maker; }
