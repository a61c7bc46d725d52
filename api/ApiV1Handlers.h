// The version-1 methods and the parameter readers they share. Every method
// takes the request's text parameters and fills the reply with its JSON;
// it returns 0, 2 (a required parameter is missing) or 3 (an invalid one).
#pragma once

#include <cstdint>

#include "foundation/bencoding.h"
#include "foundation/templates.h"

class SyncFolder;

namespace apiv1 {

using Method = int (*)(BencEntity& params, qstring& reply);

// Readers of the text parameters.
bool Has(const BencEntity& params, const char* name);
qstring Text(const BencEntity& params, const char* name);
// The decimal prefix as atoi reads it (0 for an absent value).
int32_t Flag(const BencEntity& params, const char* name);
// The whole text as a C number narrowed to 32 bits (2^32 and above give
// 0xFFFFFFFF); false when it does not parse.
bool StrictInt32(const char* text, int32_t* out);
// The folder named by "id" or "secret": 2 when neither is given, 3 when no
// folder has it, else 0 with *folder set.
int NamedFolder(const BencEntity& params, SyncFolder** folder);
// Writes the value's JSON into the reply; 0.
int Reply(const BencEntity& value, qstring& reply);
// {"error": code}; 0.
int ReplyError(int32_t code, qstring& reply);
// A folder as "get_folders" lists it.
BencEntity FolderDict(SyncFolder& folder);

// Folders and files.
int get_folders(BencEntity&, qstring&);
int add_folder(BencEntity&, qstring&);
int remove_folder(BencEntity&, qstring&);
int get_folder_hosts(BencEntity&, qstring&);
int set_folder_hosts(BencEntity&, qstring&);
int get_folder_prefs(BencEntity&, qstring&);
int set_folder_prefs(BencEntity&, qstring&);
int set_folder_path(BencEntity&, qstring&);
int get_secrets(BencEntity&, qstring&);
int get_folder_peers(BencEntity&, qstring&);
int generate_link(BencEntity&, qstring&);
int clean_folder(BencEntity&, qstring&);
int get_folder_users(BencEntity&, qstring&);
int set_user_prefs(BencEntity&, qstring&);
int get_files(BencEntity&, qstring&);
int set_file_prefs(BencEntity&, qstring&);
int cancel_downloading(BencEntity&, qstring&);
int set_stub_ext_for_file(BencEntity&, qstring&);
int remove_path(BencEntity&, qstring&);

// Identity, devices and access requests.
int get_identity(BencEntity&, qstring&);
int set_identity(BencEntity&, qstring&);
int connect_my_devices(BencEntity&, qstring&);
int disconnect_my_devices(BencEntity&, qstring&);
int get_my_devices(BencEntity&, qstring&);
int set_my_devices(BencEntity&, qstring&);
int add_to_device(BencEntity&, qstring&);
int remove_from_device(BencEntity&, qstring&);
int set_remote_device_name(BencEntity&, qstring&);
int get_peerid(BencEntity&, qstring&);
int set_local_storage(BencEntity&, qstring&);
int get_local_storage(BencEntity&, qstring&);
int set_md_commands(BencEntity&, qstring&);
int get_md_commands(BencEntity&, qstring&);
int get_requests(BencEntity&, qstring&);
int approve_request(BencEntity&, qstring&);

// Preferences and system.
int get_prefs(BencEntity&, qstring&);
int set_prefs(BencEntity&, qstring&);
int get_os(BencEntity&, qstring&);
int get_version(BencEntity&, qstring&);
int get_speed(BencEntity&, qstring&);
int get_num_active_torrents(BencEntity&, qstring&);
int shutdown(BencEntity&, qstring&);
int set_debug_options(BencEntity&, qstring&);
int is_syncing(BencEntity&, qstring&);
int get_notifications(BencEntity&, qstring&);
int delete_notification(BencEntity&, qstring&);
int debug_create_marketing_notifications(BencEntity&, qstring&);
int simulate_unhandled_exception(BencEntity&, qstring&);

}  // namespace apiv1
