// Every row of the three settings tables against an independent listing of
// the catalogue: name, identifier, type, default, flags, range rule and the
// zero-loads-as-default and size notes. A typo on either side shows here.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/gui/settings.h"

namespace {

// key | type | default | flags | notes; "# name" starts the next table.
const char kCatalogue[] = R"(
# main
rate_limit_local_peers | bool | false | 0xB0 |
folder_defaults.use_relay | bool | true | 0x80 |
folder_defaults.use_tracker | bool | true | 0x80 |
folder_defaults.use_lan_broadcast | bool | true | 0x80 |
folder_defaults.delete_to_trash | bool | true | 0x80 |
folder_defaults.known_hosts | string | "" | 0x80 |
lan_encrypt_data | bool | true | 0x80 |
disk_low_priority | bool | false | 0x80 |
max_file_size_for_versioning | int32 | 1000 | 0x80 |
folder_rescan_interval | int32 | 600 | 0x80 |
sync_max_time_diff | int32 | 600 | 0x80 |
confirm_folder_remove | bool | true | 0 |
send_buf_size | int32 | 128 | 0x80 |
recv_buf_size | int32 | 128 | 0x80 |
max_torrent_metadata_size | int32 | 16 | 0x80 |
log_size | int64 | 100 | 0x80 |
log_ttl | int32 | 7 | 0x80 |
install_time | int64 | 0 | 0 |
offer_last_shown | int64 | 0 | 0 |
offers_shown | int32 | 0 | 0 |
offers_opened | int32 | 0 | 0 |
offers_last_id | int32 | 0 | 0 |
profiler_enabled | bool | false | 0x80 |
share_link_server | string | "https://link.corvenloft.com/" | 0 |
ui_version | int64 | 0 | 0 |
webui_local_storage | string | none | 0 |
show_copy_key | bool | false | 0 |
delete_from_remote_notified | bool | false | 0 |
install_path_folder | string | none | 0 |
install_path_text | string | none | 0 |
install_path_image | string | none | 0 |
mainWndLocation | fixed binary | none | 0 | 16 bytes
folders_storage_path | string | none | 0x40 |
md_update_interval | int32 | 300 | 0x40 |
md_auto_add_folders | bool | true | 0 |
computer_id | C string | none | 0 |
send_statistics | bool | true | 0x80 |
is_aod | bool | false | 0 |
use_synctrash_folder | bool | true | 0 |
sync_trash_ttl | int32 | 30 | 0x80 |
sync_fix_fs_errors_interval | int32 | 30 | 0x40 |
state_notify_interval | int32 | 10 | 0x40 |
state_notify_interval_mf | int32 | 1 | 0x40 |
sync_state_with_peer_interval | int32 | 10 | 0x40 |
sync_state_with_peer_interval_mf | int32 | 1 | 0x40 |
connect_more_peers_interval | int32 | 1 | 0x40 |
update_peer_stat_interval | int32 | 10 | 0x40 |
reset_file_error_interval | int32 | 60 | 0x40 |
reset_file_error_interval_mf | int32 | 10 | 0x40 |
request_availability_interval | int32 | 60 | 0x40 |
config_refresh_interval | int32 | 3600 | 0x80 |
external_port | int32 | 0 | 0x80 | port
config_save_interval | int32 | 600 | 0x80 |
history_time_limit | int64 | 0 | 0 |
history_log_size | int64 | 100 | 0 |
skipped_version | int32 | 0 | 0 |
bind_interface | string | none | 0x80 |
bind_port | int32 | 0 | 0x30 | port
enable_placeholders | bool | true | 0x40 |
md_device_expiration_time | int32 | 2592000 | 0x40 |
enable_file_system_notifications | bool | true | 0x80 |
enable_journaling | bool | true | 0x80 |
max_packet_size | int32 | 32 | 0x80 |
torrents_start_stopped | bool | false | 0x30 |
confirm_when_deleting | bool | true | 0x30 |
settings_saved_systime | int32 | 0 | 0x10 |
confirm_exit | bool | true | 0x30 |
confirm_exit_critical_seeder | bool | true | 0x30 |
close_to_tray | bool | true | 0x30 |
minimize_to_tray | bool | true | 0x30 |
start_minimized | bool | true | 0x30 |
tray_activate | bool | true | 0x30 |
tray.show | bool | true | 0x30 |
tray.single_click | bool | false | 0x30 |
activate_on_file | bool | true | 0x30 |
confirm_remove_tracker | bool | true | 0x30 |
silent_auto_updates | bool | false | 0 |
check_assoc_on_start | bool | true | 0x30 |
dir_active_download_flag | bool | false | 0x30 |
dir_torrent_files_flag | bool | false | 0x30 |
dir_completed_download_flag | bool | false | 0x30 |
dir_completed_torrents_flag | bool | false | 0x30 |
dir_active_download | string | none | 0x30 | directory
dir_torrent_files | string | none | 0x30 | directory
dir_completed_download | string | none | 0x30 | directory
dir_completed_torrents | string | none | 0x30 | directory
dir_add_label | bool | false | 0x30 |
dir_last | string | none | 0 |
tracker_last | string | "udp://tracker.corvenloft.com:6969/announce\r\n\r\nudp://tracker2.corvenloft.com:6969/announce" | 0 |
max_dl_rate | int32 | 0 | 0x30 | non-negative
max_ul_rate | int32 | 0 | 0x30 | non-negative
max_ul_rate_seed | int32 | 0 | 0x30 | non-negative
max_ul_rate_seed_flag | bool | false | 0x30 |
ul_rate_download_thres | int32 | 0 | 0x40 |
private_ip | bool | false | 0x30 |
only_proxied_conns | bool | false | 0x30 |
no_local_dns | bool | false | 0x30 |
peer_expiration_days | int32 | 7 | 0x80 | non-negative
gui.report_problems | bool | true | 0x30 |
gui.persistent_labels | string | none | 0x30 |
gui.compat_diropen | bool | false | 0x30 |
gui.alternate_color | bool | false | 0x30 |
gui.transparent_graph_legend | bool | false | 0x30 |
sys.prevent_standby | bool | true | 0x30 |
sys.enable_wine_hacks | bool | true | 0x30 |
ul_slots_per_torrent | int32 | 4 | 0x30 |
conns_per_torrent | int32 | 50 | 0x30 | positive, zero loads as default
max_active_torrent | int32 | 1000 | 0x30 | non-negative, zero loads as default
max_active_downloads | int32 | 5 | 0x30 | non-negative, zero loads as default
seed_prio_limitul | int32 | 4 | 0x30 | -1 or more
seed_prio_limitul_flag | bool | false | 0x30 |
seeds_prioritized | bool | false | 0x30 |
seed_ratio | int32 | 1500 | 0x30 | non-negative
seed_time | int32 | 0 | 0x30 | non-negative
seed_num | int32 | 0 | 0x30 | non-negative
resolve_peerips | bool | true | 0x30 |
check_update | bool | true | 0x70 |
display_new_version | bool | true | 0x30 |
check_update_beta | bool | false | 0x30 |
anoninfo | bool | true | 0x30 |
upnp | bool | true | 0x30 |
use_udp_trackers | bool | true | 0x30 |
upnp_cached_host | C string | "" | 0x40 |
upnp.external_tcp_port | int32 | 0 | 0x10 |
upnp.external_udp_port | int32 | 0 | 0x10 |
upnp.external_ip | C string | none | 0x10 |
lsd | bool | false | 0x30 |
disable_fw | bool | true | 0x30 |
finish_cmd | string | none | 0x30 |
state_cmd | string | none | 0x30 |
tu | int64 | 0 | 0x10 |
td | int64 | 0 | 0x10 |
fd | int32 | 0 | 0x10 |
rt | int64 | 0 | 0 |
st | int32 | 0 | 0 |
k | C string | "" | 0x10 |
v | int32 | 0 | 0x10 |
lit | int64 | 0 | 0 |
lit_remote | int64 | 0 | 0 |
ttt | int32 | 0 | 0 |
tde | int32 | 0 | 0 |
tdu | int32 | 0 | 0 |
tco | int32 | 0 | 0 |
tta | int32 | 0 | 0 |
ttd | int32 | 0 | 0 |
ttc | int32 | 0 | 0 |
fgt | int64 | 0 | 0 |
tab_gl | int32 | 0 | 0 |
tab_ts | int32 | 0 | 0 |
tab_pe | int32 | 0 | 0 |
tab_ps | int32 | 0 | 0 |
tab_fs | int32 | 0 | 0 |
tab_sd | int32 | 0 | 0 |
tab_lr | int32 | 0 | 0 |
apps_tm | int32 | 0 | 0 |
apps_invoked | int32 | 0 | 0 |
hlp | int32 | 0 | 0 |
srch | int32 | 0 | 0 |
lsc | int64 | 0 | 0 |
sst | int64 | 0 | 0 |
born_on | int64 | 0 | 0 |
born_on_remote | int64 | 0 | 0 |
exe_serial | int32 | 0 | 0 |
zrt_raw_send_em | int64 | 0 | 0 |
zrt_raw_send_sm | int64 | 0 | 0 |
zrt_raw_send_md | int64 | 0 | 0 |
zrt_raw_send_bg | int64 | 0 | 0 |
zrt_raw_send_hg | int64 | 0 | 0 |
zrt_raw_recv_em | int64 | 0 | 0 |
zrt_raw_recv_sm | int64 | 0 | 0 |
zrt_raw_recv_md | int64 | 0 | 0 |
zrt_raw_recv_bg | int64 | 0 | 0 |
zrt_raw_recv_hg | int64 | 0 | 0 |
sid1 | int32 | 0 | 0x40 |
sid2 | int32 | 0 | 0x40 |
sid3 | int32 | 0 | 0x40 |
sid4 | int32 | 0 | 0x40 |
sid5 | int32 | 0 | 0x40 |
smode | int32 | 0 | 0x40 |
stitle | C string | none | 0x40 |
s_url | C string | none | 0x40 |
sdur | int64 | 0 | 0x40 |
sminage | int64 | 0 | 0x40 |
smaxage | int64 | 0 | 0x40 |
ssamper | int32 | 0 | 0x40 |
content_offer_url | string | "" | 0 |
content_offer_autoexec | bool | false | 0 |
asip | string | none | 0x10 |
asdlurl | C string | none | 0x10 |
asdns | int32 | 0 | 0x10 |
ascon | int32 | 0 | 0x10 |
asdl | int32 | 0 | 0x10 |
assz | int64 | 0 | 0x10 |
sched_enable | bool | false | 0x30 |
sched_ul_rate | int32 | 0 | 0x30 | -1 or more
sched_interaction | bool | false | 0x30 |
sched_dl_rate | int32 | 0 | 0x30 | -1 or more
sched_dis_dht | bool | true | 0x30 |
enable_scrape | bool | true | 0x30 |
show_tabicons | bool | true | 0x30 |
rand_port_on_start | bool | false | 0x30 |
prealloc_space | bool | false | 0x30 |
language | int32 | -1 | 0x30 |
logger_mask | int32 | -1 | 0x30 | byte
logger.log_upnp_to_file | bool | false | 0 |
pex | bool | false | 0x30 |
net.bind_ip | string | none | 0x30 |
net.outgoing_ip | string | none | 0x30 |
net.outgoing_port | int32 | 0 | 0x30 | port
net.outgoing_max_port | int32 | 0 | 0x30 | port
net.low_cpu | bool | false | 0x30 |
net.calc_overhead | bool | false | 0x30 |
net.calc_rss_overhead | bool | true | 0x30 |
net.calc_tracker_overhead | bool | true | 0x30 |
net.diffserv_codepoint | int32 | -1 | 0x40 |
net.upnp_tcp_only | bool | false | 0x30 |
net.disable_ipv4 | bool | false | 0x70 | zero loads as default
net.disable_ipv6 | bool | false | 0x70 | zero loads as default
net.disable_incoming_ipv6 | bool | true | 0x30 |
net.ratelimit_zrt | bool | true | 0x30 |
net.friendly_name | string | none | 0x30 |
net.allow_lan_connections | bool | true | 0x40 |
isp.primary_dns | string | "208.67.222.222" | 0x30 |
isp.secondary_dns | string | "208.67.220.220" | 0x30 |
isp.fqdn | string | none | 0x30 |
dir_autoload_flag | bool | false | 0x30 |
dir_autoload_delete | bool | false | 0x30 |
dir_autoload | string | none | 0x30 | directory
notify_complete | bool | true | 0x30 |
extra_ulslots | bool | true | 0 |
extras | int32 | 0 | 0 |
score | int32 | 0 | 0 |
append_incomplete | bool | true | 0x30 |
show_add_dialog | bool | true | 0x30 |
always_show_add_dialog | bool | false | 0x30 |
gui.log_date | bool | true | 0x30 |
boss_key | int32 | 0 | 0x30 |
boss_key_salt | int32 | 0 | 0x20 |
use_boss_key_pw | bool | false | 0x30 |
boss_key_pw | binary | none | 0x20 |
gui.update_rate | int32 | 1000 | 0x30 | update rate
qv.save_resume_rate | int32 | 120 | 0x30 | positive
gui.sg_mode | int32 | 1 | 0 |
gui.delete_to_trash | bool | true | 0x30 |
gui.default_del_action | int32 | 0 | 0x30 | delete action
gui.speed_in_title | bool | false | 0x30 |
gui.limits_in_statusbar | bool | false | 0x30 |
gui.graphic_progress | bool | true | 0x30 |
gui.piecebar_progress | bool | false | 0x30 |
gui.show_status_icon_in_dl_list | bool | false | 0x30 |
gui.tall_category_list | bool | true | 0x30 |
gui.wide_toolbar | bool | false | 0x30 |
gui.find_pane | bool | true | 0x30 |
gui.toolbar_labels | bool | false | 0x30 |
gui.category_list_spaces | bool | true | 0x30 |
gui.last_preference_tab-1.8 | int32 | 0 | 0 |
gui.last_overview_tab-1.8 | int32 | 0 | 0 |
gui.last_tree_node | int32 | 0 | 0 |
gui.cat_all_expanded | bool | false | 0 |
gui.cat_labels_expanded | bool | false | 0 |
gui.cat_rss_expanded | bool | false | 0 |
gui.cat_apps_expanded | bool | false | 0 |
gui.cat_devices_expanded | bool | false | 0 |
gui.last_tree_node_installer | bool | false | 0 |
exe_path | string | none | 0 |
runs_since_born | int32 | 0 | 0 |
runtime_since_born | int32 | 0 | 0 |
cfu_seq | int32 | 0 | 0 |
stats.first_time_user | bool | false | 0 |
stats.installed_from_bundle | bool | false | 0 |
stats.video1.time_watched | int32 | 0 | 0x30 |
stats.video2.time_watched | int32 | 0 | 0x30 |
stats.video3.time_watched | int32 | 0 | 0x30 |
stats.video1.finished | bool | false | 0x30 |
stats.video2.finished | bool | false | 0x30 |
stats.video3.finished | bool | false | 0x30 |
stats.welcome_page_useful | int32 | 0 | 0x30 |
initial_install_version | int32 | 0 | 0x40 |
store_torr_infohash | bool | false | 0x30 |
gui.enable_ratings | bool | true | 0 |
gui.enable_comments | bool | true | 0 |
campaign_code | int32 | 0 | 0 |
selfcert | binary | none | 0 |
plus.transcode_queue_parallel | int32 | 1 | 0 |
plus.transcode_delete_transcripts | bool | true | 0 |
resume.enable_resume_dir | bool | false | 0 |
resume.dir_only | bool | false | 0 |
peer_id | binary | none | 0 |
sync_last_active_tab | uint8 | 0 | 0 |
is_email_set | bool | false | 0 |
is_firstrun_window_shown | bool | false | 0 |
is_webui_language_set | bool | false | 0 |
is_webui_credentials_set | bool | false | 0 |
agreed_userterms_version | int32 | 0 | 0 |
# webui
webui.enable | uint8 | 0 | 0x30 | flag
webui.enable_guest | uint8 | 0 | 0x30 | flag
webui.enable_listen | uint8 | 0 | 0x30 | flag
webui.token_auth | bool | true | 0x30 |
webui.username | C string | "admin" | 0x30 | user name
webui.password | C string | "" | 0x20 |
webui.hashword | binary | none | 0 |
webui.salt | C string | "" | 0 |
webui.guest | C string | "guest" | 0x30 |
webui.restrict | C string | "" | 0x30 | address list
webui.port | int32 | 8888 | 0x30 | port
webui.update_message | C string | none | 0x10 |
# proxy
proxy.proxy | C string | none | 0x30 |
proxy.type | int32 | 0 | 0x30 | proxy type
proxy.port | int32 | 8080 | 0x30 | port
proxy.auth | bool | false | 0x30 |
proxy.p2p | bool | false | 0x30 |
proxy.resolve | bool | false | 0x30 |
proxy.username | C string | none | 0x30 |
proxy.password | C string | none | 0x30 |
)";

// One catalogue row as its five trimmed text cells; notes is empty for most rows.
struct ExpectedRow {
  std::string key, type, def, flags, notes;
};

// Strips spaces only, from both ends: " int32 " gives "int32", and an all-space or empty cell
// gives "".
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(' ');
  size_t e = s.find_last_not_of(' ');
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

std::vector<std::vector<ExpectedRow>> expected_tables() {
  std::vector<std::vector<ExpectedRow>> tables;
  // The raw string begins with a line break, so the first line read is empty and skipped below.
  std::istringstream in(kCatalogue);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    // A "#" line opens the next table, and its name is not used. Rows go to the last table opened,
    // so a "#" line must come before the first row. The three such lines give the three tables.
    if (line[0] == '#') {
      tables.emplace_back();
      continue;
    }
    std::vector<std::string> cells;
    // The appended space makes getline yield a last cell after a trailing '|': "x | bool | false |
    // 0x80 |" gives four cells and a fifth that trims to an empty notes cell, where without it the
    // empty field would be lost.
    std::istringstream cols(line + " ");
    for (std::string c; std::getline(cols, c, '|');) cells.push_back(trim(c));
    // Pads a row with fewer cells with empty strings and cuts any cells past the fifth.
    cells.resize(5);
    tables.back().push_back({cells[0], cells[1], cells[2], cells[3], cells[4]});
  }
  return tables;
}

// A quoted default with its \r and \n escapes read.
std::string unquote(const std::string& text) {
  // Skips the first and last characters, the quotes, and turns backslash-r and backslash-n into CR
  // and LF; any other escaped character stands for itself. The i + 2 bound keeps a backslash just
  // before the closing quote as a plain character. Quoted text "a\rb" (with a literal backslash)
  // gives a, CR, b.
  std::string out;
  for (size_t i = 1; i + 1 < text.size(); i++) {
    if (text[i] == '\\' && i + 2 < text.size()) {
      char c = text[++i];
      out += c == 'r' ? '\r' : c == 'n' ? '\n' : c;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Catalogue type words to the table's type constants; a word missing here fails that row's check
// rather than matching some type by default.
const std::map<std::string, int> kTypes = {
    {"string", kSettingString}, {"int32", kSettingInt32},         {"uint8", kSettingUint8},
    {"bool", kSettingBool},     {"fixed binary", kSettingFixedBinary}, {"binary", kSettingBinary},
    {"int64", kSettingInt64},   {"C string", kSettingCString},
};

// Note words to the range rule each entry must carry; a note that is none of these, nor the zero
// note, nor a size in bytes, is reported as unknown.
const std::map<std::string, SettingRangeRule> kRules = {
    {"port", SettingRulePort},
    {"non-negative", SettingRuleNonNegative},
    {"positive", SettingRulePositive},
    {"-1 or more", SettingRuleMinusOneOrMore},
    {"byte", SettingRuleByte},
    {"update rate", SettingRuleUpdateRate},
    {"delete action", SettingRuleDeleteAction},
    {"proxy type", SettingRuleProxyType},
    {"flag", SettingRuleFlag},
    {"directory", SettingRuleDirectory},
    {"user name", SettingRuleWebUserName},
    {"address list", SettingRuleWebRestrictList},
};

// Checks one entry against its row, with the key attached to every failure. The name must also
// lead back to the same id through FindByName.
void check_row(const ExpectedRow& want, SettingId id) {
  SCOPED_TRACE(want.key);
  const SettingsEntry* e = Settings::GetEntry(id);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->name, want.key.c_str());
  EXPECT_EQ(Settings::FindByName(want.key.c_str()), id);

  ASSERT_TRUE(kTypes.count(want.type)) << want.type;
  int type = kTypes.at(want.type);
  EXPECT_EQ(e->type(), type);
  // Only the top four bits of the flags are listed in the catalogue: "0xB0" is read as hex, 176,
  // and must equal flags & 0xF0; the low bits are not checked.
  EXPECT_EQ(e->flags & 0xF0, std::stoi(want.flags, nullptr, 16));

  // "none" means no default text at all (a null pointer); a quoted default is compared after
  // unquote. A null default against a quoted expectation is shown as "<null>" instead of being
  // passed to STREQ.
  if (type == kSettingString || type == kSettingCString) {
    if (want.def == "none")
      EXPECT_EQ(e->def_text, nullptr);
    else
      EXPECT_STREQ(e->def_text ? e->def_text : "<null>", unquote(want.def).c_str());
  } else if (type == kSettingBool) {
    // The cell must be exactly "true" or "false", so a misspelt cell fails instead of passing as
    // false.
    EXPECT_EQ(e->def, want.def == "true" ? 1 : 0);
    EXPECT_TRUE(want.def == "true" || want.def == "false");
  } else if (type == kSettingFixedBinary || type == kSettingBinary) {
    // Binary rows have no default to compare; their cell must read "none".
    EXPECT_EQ(want.def, "none");
  } else {
    // Numeric cells are read with stoll, e.g. "-1" for language or "2592000" for
    // md_device_expiration_time; a non-numeric cell on such a row throws and fails the test.
    EXPECT_EQ(e->def, std::stoll(want.def));
  }

  // Notes are split on commas. No notes means no rule and extra 0. "zero loads as default" ORs
  // kZeroIsDefault into extra, and "16 bytes" (mainWndLocation) sets extra to 16, read by stoull
  // from the leading digits.
  SettingRangeRule rule = nullptr;
  uint64_t extra = 0;
  std::istringstream notes(want.notes);
  for (std::string note; std::getline(notes, note, ',');) {
    note = trim(note);
    if (note.empty()) continue;
    if (note == "zero loads as default")
      extra |= kZeroIsDefault;
    else if (note.find(" bytes") != std::string::npos)
      extra = std::stoull(note);
    else if (kRules.count(note))
      rule = kRules.at(note);
    else
      ADD_FAILURE() << "unknown note " << note;
  }
  // Both are compared exactly, so an entry that carries a rule or extra the catalogue does not
  // note fails too.
  EXPECT_EQ(e->rule, rule);
  EXPECT_EQ(e->extra, extra);
}

}  // namespace

// A setting id is the table number shifted left 16 bits, ORed with the row index: row 10 of table
// 1 is 0x1000A, which is webui.port.
TEST(SettingsCatalogue, EveryRowMatchesTheCatalogue) {
  auto tables = expected_tables();
  ASSERT_EQ(tables.size(), 3u);
  for (int t = 0; t < 3; t++) {
    // The table's row count must match the parsed catalogue before the rows are walked, so a
    // missing or extra row stops that table here.
    ASSERT_EQ(g_settings_tables[t].count, static_cast<int>(tables[t].size())) << "table " << t;
    // The slot just past the last row must have a null name, the end marker of each table.
    EXPECT_EQ(g_settings_tables[t].rows[g_settings_tables[t].count].name, nullptr);
    for (size_t r = 0; r < tables[t].size(); r++)
      check_row(tables[t][r], static_cast<SettingId>((t << 16) | r));
  }
  // Fixed counts also fail when a row is added to or removed from the catalogue and the tables
  // alike, which the row-by-row comparison alone would accept.
  EXPECT_EQ(g_settings_tables[0].count, 294);
  EXPECT_EQ(g_settings_tables[1].count, 12);
  EXPECT_EQ(g_settings_tables[2].count, 8);
}

// Entries are keyed by their field offset within the record: a repeated offset fails the emplace.
// Walked in offset order, each field must begin at or after the end of the one before. An int32 at
// offset 8 ends at 12, so a field at 10 is reported as overlapping it.
TEST(SettingsCatalogue, RowsHaveFieldsOfTheirOwn) {
  // No two rows of a table share or overlap a field of the record.
  static const std::map<int, size_t> kSizes = {
      {kSettingString, sizeof(qstring)}, {kSettingInt32, 4},  {kSettingUint8, 1},
      {kSettingBool, 1},                 {kSettingBinary, sizeof(SettingBlob)},
      {kSettingInt64, 8},                {kSettingCString, sizeof(char*)},
  };
  for (const SettingsTable& t : g_settings_tables) {
    std::map<size_t, const char*> by_offset;
    for (int r = 0; r < t.count; r++) {
      const SettingsEntry& e = t.rows[r];
      EXPECT_TRUE(by_offset.emplace(e.field, e.name).second) << e.name;
    }
    size_t end = 0;
    const char* previous = "";
    for (auto& [offset, name] : by_offset) {
      // The entry is looked up again by name across all tables, which relies on names being
      // unique, as checked in the name test below.
      const SettingsEntry* e = Settings::GetEntry(Settings::FindByName(name));
      EXPECT_GE(offset, end) << name << " overlaps " << previous;
      // Fixed binary sizes come from extra (16 bytes for mainWndLocation); every other type takes
      // its size from kSizes, and .at throws for a type missing from it.
      end = offset + (e->type() == kSettingFixedBinary ? e->extra : kSizes.at(e->type()));
      previous = name;
    }
  }
}

TEST(SettingsCatalogue, FindByNameExactNamesOnly) {
  // Ids follow the table and row layout: webui.port is row 10 of table 1, proxy.type row 1 of
  // table 2, and the first main row is id 0.
  EXPECT_EQ(Settings::FindByName("webui.port"), 0x1000A);
  EXPECT_EQ(Settings::FindByName("proxy.type"), 0x20001);
  EXPECT_EQ(Settings::FindByName("rate_limit_local_peers"), 0);
  // Only exact, case-sensitive whole names match: a trailing space, an uppercase name, a prefix
  // such as "webui" or "proxy." and the empty name all give kNoSetting.
  for (const char* name : {"", "WEBUI.PORT", "webui.port ", "webui", "proxy.", "nope"})
    EXPECT_EQ(Settings::FindByName(name), kNoSetting) << name;
  // A null name is accepted and gives kNoSetting.
  EXPECT_EQ(Settings::FindByName(nullptr), kNoSetting);

  // One set over all three tables, so a name used in two tables fails as well as one repeated
  // within a table.
  std::set<std::string> names;
  for (const SettingsTable& t : g_settings_tables)
    for (int r = 0; r < t.count; r++) EXPECT_TRUE(names.insert(t.rows[r].name).second) << t.rows[r].name;
}

// Set equality fails both when one of these six rows loses its secret mark and when any other row
// gains it.
TEST(SettingsCatalogue, SecretsAreMarked) {
  std::set<std::string> secret;
  for (const SettingsTable& t : g_settings_tables)
    for (int r = 0; r < t.count; r++)
      if (t.rows[r].flags & kSettingSecret) secret.insert(t.rows[r].name);
  EXPECT_EQ(secret, (std::set<std::string>{"webui.password", "webui.hashword", "webui.salt",
                                           "proxy.password", "boss_key_pw", "selfcert"}));
}
