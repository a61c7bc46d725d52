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

#include "runtime/settings.h"

namespace {

// key | type | default | flags | notes; "# name" starts the next table. Flags
// are the row's bits by name ("-" for none).
const char kCatalogue[] = R"(
# main
rate_limit_local_peers | bool | false | visible writable advanced |
folder_defaults.use_relay | bool | true | advanced |
folder_defaults.use_tracker | bool | true | advanced |
folder_defaults.use_lan_broadcast | bool | true | advanced |
folder_defaults.delete_to_trash | bool | true | advanced |
folder_defaults.known_hosts | string | "" | advanced |
lan_encrypt_data | bool | true | advanced |
disk_low_priority | bool | false | advanced |
max_file_size_for_versioning | int32 | 1000 | advanced |
folder_rescan_interval | int32 | 600 | advanced |
sync_max_time_diff | int32 | 600 | advanced |
confirm_folder_remove | bool | true | - |
send_buf_size | int32 | 128 | advanced |
recv_buf_size | int32 | 128 | advanced |
max_torrent_metadata_size | int32 | 16 | advanced |
log_size | int64 | 100 | advanced |
log_ttl | int32 | 7 | advanced |
install_time | int64 | 0 | - |
offer_last_shown | int64 | 0 | - |
offers_shown | int32 | 0 | - |
offers_opened | int32 | 0 | - |
offers_last_id | int32 | 0 | - |
profiler_enabled | bool | false | advanced |
share_link_server | string | "" | - |
invite_push_proxy_server | string | none | advanced |
ui_version | int64 | 0 | - |
webui_local_storage | string | none | - |
show_copy_key | bool | false | - |
delete_from_remote_notified | bool | false | - |
install_path_folder | string | none | - |
install_path_text | string | none | - |
install_path_image | string | none | - |
mainWndLocation | fixed binary | none | - | 16 bytes
folders_storage_path | string | none | tunable |
md_update_interval | int32 | 300 | tunable |
md_auto_add_folders | bool | true | - |
max_pending_access_requests | int32 | 100 | advanced | non-negative
pending_access_request_ttl | int32 | 2592000 | advanced | non-negative
computer_id | C string | none | - |
send_statistics | bool | true | advanced |
statistics_server | string | "" | tunable |
is_aod | bool | false | - |
use_synctrash_folder | bool | true | - |
sync_trash_ttl | int32 | 30 | advanced |
sync_fix_fs_errors_interval | int32 | 30 | tunable |
state_notify_interval | int32 | 10 | tunable |
state_notify_interval_mf | int32 | 1 | tunable |
sync_state_with_peer_interval | int32 | 10 | tunable |
sync_state_with_peer_interval_mf | int32 | 1 | tunable |
connect_more_peers_interval | int32 | 1 | tunable |
update_peer_stat_interval | int32 | 10 | tunable |
reset_file_error_interval | int32 | 60 | tunable |
reset_file_error_interval_mf | int32 | 10 | tunable |
request_availability_interval | int32 | 60 | tunable |
config_refresh_interval | int32 | 3600 | advanced |
config_server | string | "" | advanced |
config_allow_local_hosts | bool | false | advanced |
external_port | int32 | 0 | advanced | port or 0
config_save_interval | int32 | 600 | advanced |
history_time_limit | int64 | 0 | - |
history_log_size | int64 | 100 | - |
skipped_version | int32 | 0 | - |
bind_interface | string | none | advanced |
bind_port | int32 | 0 | visible writable | port
enable_placeholders | bool | true | tunable |
md_device_expiration_time | int32 | 2592000 | tunable |
enable_file_system_notifications | bool | true | advanced |
enable_journaling | bool | true | advanced |
max_packet_size | int32 | 32 | advanced |
torrents_start_stopped | bool | false | visible writable |
confirm_when_deleting | bool | true | visible writable |
settings_saved_systime | int32 | 0 | visible |
confirm_exit | bool | true | visible writable |
confirm_exit_critical_seeder | bool | true | visible writable |
close_to_tray | bool | true | visible writable |
minimize_to_tray | bool | true | visible writable |
start_minimized | bool | true | visible writable |
tray_activate | bool | true | visible writable |
tray.show | bool | true | visible writable |
tray.single_click | bool | false | visible writable |
activate_on_file | bool | true | visible writable |
confirm_remove_tracker | bool | true | visible writable |
silent_auto_updates | bool | false | - |
check_assoc_on_start | bool | true | visible writable |
dir_active_download_flag | bool | false | visible writable |
dir_torrent_files_flag | bool | false | visible writable |
dir_completed_download_flag | bool | false | visible writable |
dir_completed_torrents_flag | bool | false | visible writable |
dir_active_download | string | none | visible writable | directory
dir_torrent_files | string | none | visible writable | directory
dir_completed_download | string | none | visible writable | directory
dir_completed_torrents | string | none | visible writable | directory
dir_add_label | bool | false | visible writable |
dir_last | string | none | - |
tracker_last | string | "udp://tracker.corvenloft.com:6969/announce\r\n\r\nudp://tracker2.corvenloft.com:6969/announce" | - |
max_dl_rate | int32 | 0 | visible writable | non-negative
max_ul_rate | int32 | 0 | visible writable | non-negative
max_ul_rate_seed | int32 | 0 | visible writable | non-negative
max_ul_rate_seed_flag | bool | false | visible writable |
ul_rate_download_thres | int32 | 0 | tunable |
private_ip | bool | false | visible writable |
only_proxied_conns | bool | false | visible writable |
no_local_dns | bool | false | visible writable |
peer_expiration_days | int32 | 7 | advanced | non-negative
gui.report_problems | bool | true | visible writable |
gui.persistent_labels | string | none | visible writable |
gui.compat_diropen | bool | false | visible writable |
gui.alternate_color | bool | false | visible writable |
gui.transparent_graph_legend | bool | false | visible writable |
sys.prevent_standby | bool | true | visible writable |
sys.enable_wine_hacks | bool | true | visible writable |
ul_slots_per_torrent | int32 | 4 | visible writable |
conns_per_torrent | int32 | 50 | visible writable | positive, zero loads as default
max_active_torrent | int32 | 1000 | visible writable | non-negative, zero loads as default
max_active_downloads | int32 | 5 | visible writable | non-negative, zero loads as default
seed_prio_limitul | int32 | 4 | visible writable | -1 or more
seed_prio_limitul_flag | bool | false | visible writable |
seeds_prioritized | bool | false | visible writable |
seed_ratio | int32 | 1500 | visible writable | non-negative
seed_time | int32 | 0 | visible writable | non-negative
seed_num | int32 | 0 | visible writable | non-negative
resolve_peerips | bool | true | visible writable |
check_update | bool | true | visible writable tunable |
display_new_version | bool | true | visible writable |
check_update_beta | bool | false | visible writable |
update_server | string | "" | tunable |
help_center | string | "" | tunable |
allow_plain_http | bool | false | tunable |
anoninfo | bool | true | visible writable |
upnp | bool | true | visible writable |
use_udp_trackers | bool | true | visible writable |
upnp_cached_host | C string | "" | tunable |
upnp.external_tcp_port | int32 | 0 | visible |
upnp.external_udp_port | int32 | 0 | visible |
upnp.external_ip | C string | none | visible |
lsd | bool | false | visible writable |
disable_fw | bool | true | visible writable |
finish_cmd | string | none | visible writable |
state_cmd | string | none | visible writable |
tu | int64 | 0 | visible |
td | int64 | 0 | visible |
fd | int32 | 0 | visible |
rt | int64 | 0 | - |
st | int32 | 0 | - |
k | C string | "" | visible |
v | int32 | 0 | visible |
lit | int64 | 0 | - |
lit_remote | int64 | 0 | - |
ttt | int32 | 0 | - |
tde | int32 | 0 | - |
tdu | int32 | 0 | - |
tco | int32 | 0 | - |
tta | int32 | 0 | - |
ttd | int32 | 0 | - |
ttc | int32 | 0 | - |
fgt | int64 | 0 | - |
tab_gl | int32 | 0 | - |
tab_ts | int32 | 0 | - |
tab_pe | int32 | 0 | - |
tab_ps | int32 | 0 | - |
tab_fs | int32 | 0 | - |
tab_sd | int32 | 0 | - |
tab_lr | int32 | 0 | - |
apps_tm | int32 | 0 | - |
apps_invoked | int32 | 0 | - |
hlp | int32 | 0 | - |
srch | int32 | 0 | - |
lsc | int64 | 0 | - |
sst | int64 | 0 | - |
born_on | int64 | 0 | - |
born_on_remote | int64 | 0 | - |
exe_serial | int32 | 0 | - |
zrt_raw_send_em | int64 | 0 | - |
zrt_raw_send_sm | int64 | 0 | - |
zrt_raw_send_md | int64 | 0 | - |
zrt_raw_send_bg | int64 | 0 | - |
zrt_raw_send_hg | int64 | 0 | - |
zrt_raw_recv_em | int64 | 0 | - |
zrt_raw_recv_sm | int64 | 0 | - |
zrt_raw_recv_md | int64 | 0 | - |
zrt_raw_recv_bg | int64 | 0 | - |
zrt_raw_recv_hg | int64 | 0 | - |
sid1 | int32 | 0 | tunable |
sid2 | int32 | 0 | tunable |
sid3 | int32 | 0 | tunable |
sid4 | int32 | 0 | tunable |
sid5 | int32 | 0 | tunable |
smode | int32 | 0 | tunable |
stitle | C string | none | tunable |
s_url | C string | none | tunable |
sdur | int64 | 0 | tunable |
sminage | int64 | 0 | tunable |
smaxage | int64 | 0 | tunable |
ssamper | int32 | 0 | tunable |
content_offer_url | string | "" | - |
content_offer_autoexec | bool | false | - |
asip | string | none | visible |
asdlurl | C string | none | visible |
asdns | int32 | 0 | visible |
ascon | int32 | 0 | visible |
asdl | int32 | 0 | visible |
assz | int64 | 0 | visible |
sched_enable | bool | false | visible writable |
sched_ul_rate | int32 | 0 | visible writable | -1 or more
sched_interaction | bool | false | visible writable |
sched_dl_rate | int32 | 0 | visible writable | -1 or more
sched_dis_dht | bool | true | visible writable |
enable_scrape | bool | true | visible writable |
show_tabicons | bool | true | visible writable |
rand_port_on_start | bool | false | visible writable |
prealloc_space | bool | false | visible writable |
language | int32 | -1 | visible writable |
logger_mask | int32 | -1 | visible writable | byte
logger.log_upnp_to_file | bool | false | - |
pex | bool | false | visible writable |
net.bind_ip | string | none | visible writable |
net.outgoing_ip | string | none | visible writable |
net.outgoing_port | int32 | 0 | visible writable | port
net.outgoing_max_port | int32 | 0 | visible writable | port
net.low_cpu | bool | false | visible writable |
net.calc_overhead | bool | false | visible writable |
net.calc_rss_overhead | bool | true | visible writable |
net.calc_tracker_overhead | bool | true | visible writable |
net.diffserv_codepoint | int32 | -1 | tunable |
net.upnp_tcp_only | bool | false | visible writable |
net.disable_ipv4 | bool | false | visible writable tunable | zero loads as default
net.disable_ipv6 | bool | false | visible writable tunable | zero loads as default
net.disable_incoming_ipv6 | bool | true | visible writable |
net.ratelimit_zrt | bool | true | visible writable |
net.friendly_name | string | none | visible writable |
net.allow_lan_connections | bool | true | tunable |
isp.primary_dns | string | "208.67.222.222" | visible writable |
isp.secondary_dns | string | "208.67.220.220" | visible writable |
isp.fqdn | string | none | visible writable |
dir_autoload_flag | bool | false | visible writable |
dir_autoload_delete | bool | false | visible writable |
dir_autoload | string | none | visible writable | directory
notify_complete | bool | true | visible writable |
extra_ulslots | bool | true | - |
extras | int32 | 0 | - |
score | int32 | 0 | - |
append_incomplete | bool | true | visible writable |
show_add_dialog | bool | true | visible writable |
always_show_add_dialog | bool | false | visible writable |
gui.log_date | bool | true | visible writable |
boss_key | int32 | 0 | visible writable |
boss_key_salt | int32 | 0 | writable |
use_boss_key_pw | bool | false | visible writable |
boss_key_pw | binary | none | writable |
gui.update_rate | int32 | 1000 | visible writable | update rate
qv.save_resume_rate | int32 | 120 | visible writable | positive
gui.sg_mode | int32 | 1 | - |
gui.delete_to_trash | bool | true | visible writable |
gui.default_del_action | int32 | 0 | visible writable | delete action
gui.speed_in_title | bool | false | visible writable |
gui.limits_in_statusbar | bool | false | visible writable |
gui.graphic_progress | bool | true | visible writable |
gui.piecebar_progress | bool | false | visible writable |
gui.show_status_icon_in_dl_list | bool | false | visible writable |
gui.tall_category_list | bool | true | visible writable |
gui.wide_toolbar | bool | false | visible writable |
gui.find_pane | bool | true | visible writable |
gui.toolbar_labels | bool | false | visible writable |
gui.category_list_spaces | bool | true | visible writable |
gui.last_preference_tab-1.8 | int32 | 0 | - |
gui.last_overview_tab-1.8 | int32 | 0 | - |
gui.last_tree_node | int32 | 0 | - |
gui.cat_all_expanded | bool | false | - |
gui.cat_labels_expanded | bool | false | - |
gui.cat_rss_expanded | bool | false | - |
gui.cat_apps_expanded | bool | false | - |
gui.cat_devices_expanded | bool | false | - |
gui.last_tree_node_installer | bool | false | - |
exe_path | string | none | - |
runs_since_born | int32 | 0 | - |
runtime_since_born | int32 | 0 | - |
cfu_seq | int32 | 0 | - |
stats.first_time_user | bool | false | - |
stats.installed_from_bundle | bool | false | - |
stats.video1.time_watched | int32 | 0 | visible writable |
stats.video2.time_watched | int32 | 0 | visible writable |
stats.video3.time_watched | int32 | 0 | visible writable |
stats.video1.finished | bool | false | visible writable |
stats.video2.finished | bool | false | visible writable |
stats.video3.finished | bool | false | visible writable |
stats.welcome_page_useful | int32 | 0 | visible writable |
initial_install_version | int32 | 0 | tunable |
store_torr_infohash | bool | false | visible writable |
gui.enable_ratings | bool | true | - |
gui.enable_comments | bool | true | - |
campaign_code | int32 | 0 | - |
selfcert | binary | none | - |
plus.transcode_queue_parallel | int32 | 1 | - |
plus.transcode_delete_transcripts | bool | true | - |
resume.enable_resume_dir | bool | false | - |
resume.dir_only | bool | false | - |
peer_id | binary | none | - |
sync_last_active_tab | uint8 | 0 | - |
is_email_set | bool | false | - |
is_firstrun_window_shown | bool | false | - |
is_webui_language_set | bool | false | - |
is_webui_credentials_set | bool | false | - |
agreed_userterms_version | int32 | 0 | - |
md_transfer_through_servers | bool | false | advanced |
# webui
webui.enable | uint8 | 0 | visible writable | flag
webui.enable_guest | uint8 | 0 | visible writable | flag
webui.enable_listen | uint8 | 0 | visible writable | flag
webui.token_auth | bool | true | visible writable |
webui.username | C string | "admin" | visible writable | user name
webui.password | C string | "" | writable |
webui.hashword | binary | none | - |
webui.salt | C string | "" | - |
webui.guest | C string | "guest" | visible writable |
webui.restrict | C string | "" | visible writable | address list
webui.port | int32 | 8888 | visible writable | port
webui.update_message | C string | none | visible |
# proxy
proxy.proxy | C string | none | visible writable |
proxy.type | int32 | 0 | visible writable | proxy type
proxy.port | int32 | 8080 | visible writable | port
proxy.auth | bool | false | visible writable |
proxy.p2p | bool | false | visible writable |
proxy.resolve | bool | false | visible writable |
proxy.username | C string | none | visible writable |
proxy.password | C string | none | visible writable |
)";

// One catalogue line as text, with cells in column order; notes is empty for rows that end after
// the flags.
struct ExpectedRow {
  std::string key, type, def, flags, notes;
};

// Strips only spaces, not tabs. An empty or all-space cell gives "" because find_first_not_of
// returns npos; for example, "  int32 " becomes "int32".
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(' ');
  size_t e = s.find_last_not_of(' ');
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// Splits the catalogue into tables in header order, so main, webui and proxy become tables 0, 1
// and 2, matching the table part of each SettingId.
std::vector<std::vector<ExpectedRow>> expected_tables() {
  std::vector<std::vector<ExpectedRow>> tables;
  std::istringstream in(kCatalogue);
  for (std::string line; std::getline(in, line);) {
    // The raw string starts with a newline, so its first line is empty and skipped here.
    if (line.empty()) continue;
    // The name after '#' is not kept; only the position of the header matters.
    if (line[0] == '#') {
      tables.emplace_back();
      continue;
    }
    std::vector<std::string> cells;
    // The appended space turns a trailing '|' into a final cell, and resize(5) pads shorter rows
    // or drops surplus cells. A default that contains '|' would split wrongly.
    std::istringstream cols(line + " ");
    for (std::string c; std::getline(cols, c, '|');) cells.push_back(trim(c));
    cells.resize(5);
    // Rows go into the last table opened, so every row must come after a header line.
    tables.back().push_back({cells[0], cells[1], cells[2], cells[3], cells[4]});
  }
  return tables;
}

// A quoted default with its \r and \n escapes read.
std::string unquote(const std::string& text) {
  // Drops the first and last characters, taken as the quotes, and reads an escape as CR for r, LF
  // for n, and otherwise as the escaped character itself. The test i + 2 < size keeps a backslash
  // just before the closing quote as a literal backslash. Example: "a\r" with its quotes is five
  // characters, and yields 'a' followed by a carriage return.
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

// Catalogue type words mapped to the entry type constants; "string" and "C string", and "binary"
// and "fixed binary", are distinct types. A word that is missing here fails the row in check_row.
const std::map<std::string, int> kTypes = {
    {"string", kSettingString},
    {"int32", kSettingInt32},
    {"uint8", kSettingUint8},
    {"bool", kSettingBool},
    {"fixed binary", kSettingFixedBinary},
    {"binary", kSettingBinary},
    {"int64", kSettingInt64},
    {"C string", kSettingCString},
};

// Flag words are ORed together, and "-" adds nothing. kSettingSecret has no word here;
// SecretsAreMarked checks it instead.
const std::map<std::string, uint16_t> kFlags = {
    {"-", 0},
    {"visible", kSettingVisible},
    {"writable", kSettingWritable},
    {"tunable", kSettingTunable},
    {"advanced", kSettingAdvanced},
};

// Note phrases mapped to the range-rule values that an entry's rule is compared against; a row
// without a rule expects nullptr.
const std::map<std::string, SettingRangeRule> kRules = {
    {"port", SettingRulePort},
    {"port or 0", SettingRulePortOrAuto},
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

// Checks one catalogue row against the entry with the given id: name, lookup by name, type, flag
// bits, default, rule and extra.
void check_row(const ExpectedRow& want, SettingId id) {
  SCOPED_TRACE(want.key);
  // The lookup must work in both directions: id to entry here, and name back to the same id below.
  const SettingsEntry* e = Settings::GetEntry(id);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->name, want.key.c_str());
  EXPECT_EQ(Settings::FindByName(want.key.c_str()), id);

  // Stopping here keeps kTypes.at from throwing on an unknown type word.
  ASSERT_TRUE(kTypes.count(want.type)) << want.type;
  int type = kTypes.at(want.type);
  EXPECT_EQ(e->type(), type);
  uint16_t flags = 0;
  std::istringstream flag_words(want.flags);
  // Flag words are separated by whitespace; an unknown word stops the row before kFlags.at could
  // throw.
  for (std::string word; flag_words >> word;) {
    ASSERT_TRUE(kFlags.count(word)) << word;
    flags |= kFlags.at(word);
  }
  // Only the bits under 0xF0 are compared, so other bits of e->flags do not affect this check.
  EXPECT_EQ(e->flags & 0xF0, flags);

  // For string types, "none" means the entry has no default text at all, while "" means an empty
  // default; the ternary puts "<null>" in the failure message instead of passing a null pointer.
  if (type == kSettingString || type == kSettingCString) {
    if (want.def == "none")
      EXPECT_EQ(e->def_text, nullptr);
    else
      EXPECT_STREQ(e->def_text ? e->def_text : "<null>", unquote(want.def).c_str());
  } else if (type == kSettingBool) {
    // Bool defaults are stored as 1 or 0 in def. The second check catches a misspelled default,
    // which would otherwise be read as false.
    EXPECT_EQ(e->def, want.def == "true" ? 1 : 0);
    EXPECT_TRUE(want.def == "true" || want.def == "false");
  } else if (type == kSettingFixedBinary || type == kSettingBinary) {
    // Binary types have no default in the catalogue; only the catalogue text is checked here.
    EXPECT_EQ(want.def, "none");
  } else {
    // stoll reads values such as -1 and 2592000; text that is not a number throws and ends the
    // test.
    EXPECT_EQ(e->def, std::stoll(want.def));
  }

  // Notes are comma-separated, and each note is trimmed of the space left after its comma.
  // "non-negative, zero loads as default" gives rule SettingRuleNonNegative and extra
  // kZeroIsDefault; "16 bytes" gives extra 16, because stoull stops at the space. A size replaces
  // extra instead of being ORed into it.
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
  // Rules are compared by identity, and extra must match exactly, so a row without notes needs a
  // null rule and an extra of 0.
  EXPECT_EQ(e->rule, rule);
  EXPECT_EQ(e->extra, extra);
}

}  // namespace

// Ids are (table << 16) | row; for example, webui.port is row 10 of table 1, which gives 0x1000A.
TEST(SettingsCatalogue, EveryRowMatchesTheCatalogue) {
  auto tables = expected_tables();
  // Exactly three headers must appear, or the loop below would index missing tables.
  ASSERT_EQ(tables.size(), 3u);
  for (int t = 0; t < 3; t++) {
    ASSERT_EQ(g_settings_tables[t].count, static_cast<int>(tables[t].size())) << "table " << t;
    // Each table keeps a row at index count with a null name that marks its end, so rows hold
    // count + 1 entries.
    EXPECT_EQ(g_settings_tables[t].rows[g_settings_tables[t].count].name, nullptr);
    for (size_t r = 0; r < tables[t].size(); r++) check_row(tables[t][r], static_cast<SettingId>((t << 16) | r));
  }
  // Fixed counts catch a row dropped from both the catalogue and the table, which the row-by-row
  // comparison alone would pass.
  EXPECT_EQ(g_settings_tables[0].count, 304);
  EXPECT_EQ(g_settings_tables[1].count, 12);
  EXPECT_EQ(g_settings_tables[2].count, 8);
}

// Each row's field is an offset into the record that holds the values. Offsets are sorted per
// table, and every field must start at or after the end of the one before; a fixed binary field is
// extra bytes long, so mainWndLocation takes 16.
TEST(SettingsCatalogue, RowsHaveFieldsOfTheirOwn) {
  // No two rows of a table share or overlap a field of the record.
  static const std::map<int, size_t> kSizes = {
      {kSettingString, sizeof(qstring)},
      {kSettingInt32, 4},
      {kSettingUint8, 1},
      {kSettingBool, 1},
      {kSettingBinary, sizeof(SettingBlob)},
      {kSettingInt64, 8},
      {kSettingCString, sizeof(char*)},
  };
  for (const SettingsTable& t : g_settings_tables) {
    // A fresh map for each table, because each table's offsets are checked against that table's
    // own rows only.
    std::map<size_t, const char*> by_offset;
    for (int r = 0; r < t.count; r++) {
      const SettingsEntry& e = t.rows[r];
      // emplace fails on a repeated offset, which names the second row that uses it.
      EXPECT_TRUE(by_offset.emplace(e.field, e.name).second) << e.name;
    }
    size_t end = 0;
    const char* previous = "";
    for (auto& [offset, name] : by_offset) {
      // The entry is found again by name, which relies on names being unique, as
      // FindByNameExactNamesOnly checks.
      const SettingsEntry* e = Settings::GetEntry(Settings::FindByName(name));
      EXPECT_GE(offset, end) << name << " overlaps " << previous;
      // kSizes.at throws for a type without a listed size.
      end = offset + (e->type() == kSettingFixedBinary ? e->extra : kSizes.at(e->type()));
      previous = name;
    }
  }
}

// A name must match exactly: no case folding, no trimming and no prefix match. Null and the empty
// string give kNoSetting.
TEST(SettingsCatalogue, FindByNameExactNamesOnly) {
  EXPECT_EQ(Settings::FindByName("webui.port"), 0x1000A);
  EXPECT_EQ(Settings::FindByName("proxy.type"), 0x20001);
  // The first row of table 0 has id 0, so 0 is a valid setting and not a failed lookup.
  EXPECT_EQ(Settings::FindByName("rate_limit_local_peers"), 0);
  for (const char* name : {"", "WEBUI.PORT", "webui.port ", "webui", "proxy.", "nope"})
    EXPECT_EQ(Settings::FindByName(name), kNoSetting) << name;
  EXPECT_EQ(Settings::FindByName(nullptr), kNoSetting);

  // Names must be unique across all three tables, not only within one.
  std::set<std::string> names;
  for (const SettingsTable& t : g_settings_tables)
    for (int r = 0; r < t.count; r++) EXPECT_TRUE(names.insert(t.rows[r].name).second) << t.rows[r].name;
}

// The set of rows flagged kSettingSecret must equal this list exactly, so adding the bit to a row
// or dropping it from one fails here.
TEST(SettingsCatalogue, SecretsAreMarked) {
  std::set<std::string> secret;
  for (const SettingsTable& t : g_settings_tables)
    for (int r = 0; r < t.count; r++)
      if (t.rows[r].flags & kSettingSecret) secret.insert(t.rows[r].name);
  EXPECT_EQ(secret, (std::set<std::string>{"webui.password", "webui.hashword", "webui.salt", "proxy.password",
                                           "boss_key_pw", "selfcert"}));
}
