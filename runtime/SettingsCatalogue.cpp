// The settings catalogue: every row of the three settings tables, in table
// order (a row's position is its identifier). Each row names its field, type,
// default, flags and range rule; the macros check each field's C++ type.
#include <cstddef>
#include <type_traits>

#include "runtime/settings.h"

namespace {

// The default for the tracker_last row of the main table, which S_STR stores in that row's text
// slot. It holds two entries separated by two CRLF pairs, so whatever reads the setting must split
// on that separator. The array sits in the anonymous namespace, so only this catalogue's rows can
// point at it, and as a namespace-scope array it outlives every row that refers to it.
const char kTrackerLastDefault[] =
    "udp://tracker.corvenloft.com:6969/announce\r\n\r\nudp://tracker2.corvenloft.com:6969/announce";

// clang-format off
template <int Type>
struct FieldType;
// Each specialization ties one row type constant to the C++ type its record field must have. The
// primary template above is declared but never defined, so a row macro given a type constant that
// has no specialization here does not compile. kSettingFixedBinary has no entry on purpose: fixed
// fields go through checked_fixed_field instead, because their type is an array whose length
// varies from field to field.
template <> struct FieldType<kSettingString> { using type = qstring; };
template <> struct FieldType<kSettingInt32> { using type = int32_t; };
template <> struct FieldType<kSettingUint8> { using type = uint8_t; };
template <> struct FieldType<kSettingBool> { using type = bool; };
// S_BIN rows must point at a SettingBlob member, while S_FIXED rows point at a raw byte array.
// Swapping the two macros for one field fails the static_assert in whichever checker is used.
template <> struct FieldType<kSettingBinary> { using type = SettingBlob; };
template <> struct FieldType<kSettingInt64> { using type = int64_t; };
// S_CSTR rows need a plain char* member, not a qstring. The two string macros therefore cannot be
// swapped without changing the record's field type as well.
template <> struct FieldType<kSettingCString> { using type = char*; };
// clang-format on

template <int Type, typename Member>
constexpr uint16_t checked_field(size_t offset) {
  // Member comes from decltype(Record::member), which is the field's declared type, so the match
  // must be exact. For example, an int32_t field listed with S_I64 fails here, and so does a bool
  // field listed with S_U8, even though the values would convert. The static_assert fires while
  // the row is being compiled, so a wrong row never reaches run time.
  static_assert(std::is_same_v<typename FieldType<Type>::type, Member>, "the field's type does not fit the row's type");
  // Any offset that reaches this cast is an offsetof value into the table's record. The cast keeps
  // only the low 16 bits, so the offset is stored exactly only while every listed field lies
  // within the record's first 65536 bytes.
  return static_cast<uint16_t>(offset);
}
// Checks the rows made with S_FIXED. These rows store the array's byte length in the slot that
// other rows use for extra flags, so the member must be a true array whose size sizeof can report.
template <typename Member>
constexpr uint16_t checked_fixed_field(size_t offset) {
  // remove_extent_t strips one array bound, and extent_v is 0 for anything that is not an array
  // with a known bound. Worked cases: uint8_t[16] passes. A uint8_t* fails, because its extent is
  // 0. A uint16_t[4] fails, because its element type is wrong. A uint8_t[2][3] fails too, because
  // stripping one bound leaves uint8_t[3] rather than uint8_t.
  static_assert(std::is_same_v<std::remove_extent_t<Member>, uint8_t> && std::extent_v<Member> > 0,
                "a fixed binary field is an array of bytes");
  // Same 16-bit offset rule as checked_field. Fixed rows still use this checker's offset, so the
  // field's position in the record matters just as it does for the other rows.
  return static_cast<uint16_t>(offset);
}

// Inside each table's namespace, Record names the table's value record.
#define FIELD(member, t) checked_field<t, decltype(Record::member)>(offsetof(Record, member))
// FIELD and FIXED_FIELD both name Record without qualification. They compile only inside a table
// namespace that declares `using Record = ...`. The same member name, such as port or username,
// can therefore appear in several tables and resolve to a different record each time.
#define FIXED_FIELD(member) checked_fixed_field<decltype(Record::member)>(offsetof(Record, member))

// Each row has seven slots, in this order: key, field offset, flags word, extra, numeric default,
// text default, rule. The type constant is ORed into the caller's flags, so the row's type and its
// flags share one word. String rows leave both numeric slots at 0 and keep their default in the
// text slot, which may be nullptr or a literal.
#define S_STR(key, member, text, flags, rule) \
  { key, FIELD(member, kSettingString), (flags) | kSettingString, 0, 0, text, rule }
// Same layout as S_STR, for a char* field. The text default, such as "admin" for the webui user
// name, is stored as a pointer to the literal; the macro copies nothing.
#define S_CSTR(key, member, text, flags, rule) \
  { key, FIELD(member, kSettingCString), (flags) | kSettingCString, 0, 0, text, rule }
// Numeric rows put the default in the numeric slot and leave the text slot null. The extra slot
// carries per-row flags that the caller passes in; in these tables it is either 0 or
// kZeroIsDefault. For example, conns_per_torrent gets extra kZeroIsDefault, numeric default 50 and
// rule SettingRulePositive.
#define S_I32(key, member, value, flags, extra, rule) \
  { key, FIELD(member, kSettingInt32), (flags) | kSettingInt32, extra, value, nullptr, rule }
// Same layout for a uint8_t field. The default passes through the numeric slot, like every other
// numeric row, so a value above 255 would not fit the field. The webui enable rows use this macro
// with default 0 and SettingRuleFlag.
#define S_U8(key, member, value, flags, extra, rule) \
  { key, FIELD(member, kSettingUint8), (flags) | kSettingUint8, extra, value, nullptr, rule }
// Bool rows store true or false in the numeric slot, which makes their defaults 1 or 0. The
// net.disable_ipv4 and net.disable_ipv6 rows are the only bool rows in the main table that pass
// kZeroIsDefault here.
#define S_BOOL(key, member, value, flags, extra, rule) \
  { key, FIELD(member, kSettingBool), (flags) | kSettingBool, extra, value, nullptr, rule }
// Same layout for int64_t fields. The numeric default slot must be wide enough to hold these
// values; with the defaults in this file, which are only 0 and 100, the question never arises.
#define S_I64(key, member, value, flags, extra, rule) \
  { key, FIELD(member, kSettingInt64), (flags) | kSettingInt64, extra, value, nullptr, rule }
// A fixed row writes sizeof(Record::member) into the extra slot, so a uint8_t[16] member yields 16
// there. It has no default and no rule, so its field starts with whatever the record holds.
#define S_FIXED(key, member, flags) \
  { key, FIXED_FIELD(member), (flags) | kSettingFixedBinary, sizeof(Record::member), 0, nullptr, nullptr }
// Blob rows carry no default and no rule; only the key, the offset and the flags word vary. In
// these tables the flags include kSettingSecret for boss_key_pw, selfcert and webui.hashword, and
// 0 for peer_id.
#define S_BIN(key, member, flags) \
  { key, FIELD(member, kSettingBinary), (flags) | kSettingBinary, 0, 0, nullptr, nullptr }
// The terminating row is all nulls and zeros. Each table must end with exactly one, because
// row_count subtracts one element for it, and a scan that stops at a null key stops here.
#define S_END \
  { nullptr, 0, 0, 0, 0, nullptr, nullptr }

}  // namespace

namespace main_table {
using Record = MainSettings;
// The main table for MainSettings. Because a row's position is its identifier, adding a row
// anywhere but at the end, just before S_END, renumbers every later row, and removing a row does
// the same. The key strings are what the rows are found by by name, and some differ from the field
// names, for example "tray.show" against tray_show. A null rule means the row carries no range
// check.
const SettingsEntry kRows[] = {
    S_BOOL("rate_limit_local_peers", rate_limit_local_peers, false,
           kSettingVisible | kSettingWritable | kSettingAdvanced, 0, nullptr),
    S_BOOL("folder_defaults.use_relay", folder_defaults_use_relay, true, kSettingAdvanced, 0, nullptr),
    S_BOOL("folder_defaults.use_tracker", folder_defaults_use_tracker, true, kSettingAdvanced, 0, nullptr),
    S_BOOL("folder_defaults.use_lan_broadcast", folder_defaults_use_lan_broadcast, true, kSettingAdvanced, 0, nullptr),
    S_BOOL("folder_defaults.delete_to_trash", folder_defaults_delete_to_trash, true, kSettingAdvanced, 0, nullptr),
    S_STR("folder_defaults.known_hosts", folder_defaults_known_hosts, "", kSettingAdvanced, nullptr),
    S_BOOL("lan_encrypt_data", lan_encrypt_data, true, kSettingAdvanced, 0, nullptr),
    S_BOOL("disk_low_priority", disk_low_priority, false, kSettingAdvanced, 0, nullptr),
    S_I32("max_file_size_for_versioning", max_file_size_for_versioning, 1000, kSettingAdvanced, 0, nullptr),
    S_I32("folder_rescan_interval", folder_rescan_interval, 600, kSettingAdvanced, 0, nullptr),
    S_I32("sync_max_time_diff", sync_max_time_diff, 600, kSettingAdvanced, 0, nullptr),
    S_BOOL("confirm_folder_remove", confirm_folder_remove, true, 0, 0, nullptr),
    S_I32("send_buf_size", send_buf_size, 128, kSettingAdvanced, 0, nullptr),
    S_I32("recv_buf_size", recv_buf_size, 128, kSettingAdvanced, 0, nullptr),
    S_I32("max_torrent_metadata_size", max_torrent_metadata_size, 16, kSettingAdvanced, 0, nullptr),
    S_I64("log_size", log_size, 100, kSettingAdvanced, 0, nullptr),
    S_I32("log_ttl", log_ttl, 7, kSettingAdvanced, 0, nullptr),
    S_I64("install_time", install_time, 0, 0, 0, nullptr),
    S_I64("offer_last_shown", offer_last_shown, 0, 0, 0, nullptr),
    S_I32("offers_shown", offers_shown, 0, 0, 0, nullptr),
    S_I32("offers_opened", offers_opened, 0, 0, 0, nullptr),
    S_I32("offers_last_id", offers_last_id, 0, 0, 0, nullptr),
    S_BOOL("profiler_enabled", profiler_enabled, false, kSettingAdvanced, 0, nullptr),
    // No built-in link server: web-form links stay off until one is set.
    S_STR("share_link_server", share_link_server, "", 0, nullptr),
    S_STR("invite_push_proxy_server", invite_push_proxy_server, nullptr, kSettingAdvanced, nullptr),
    S_I64("ui_version", ui_version, 0, 0, 0, nullptr),
    S_STR("webui_local_storage", webui_local_storage, nullptr, 0, nullptr),
    S_BOOL("show_copy_key", show_copy_key, false, 0, 0, nullptr),
    S_BOOL("delete_from_remote_notified", delete_from_remote_notified, false, 0, 0, nullptr),
    S_STR("install_path_folder", install_path_folder, nullptr, 0, nullptr),
    S_STR("install_path_text", install_path_text, nullptr, 0, nullptr),
    S_STR("install_path_image", install_path_image, nullptr, 0, nullptr),
    S_FIXED("mainWndLocation", mainWndLocation, 0),
    S_STR("folders_storage_path", folders_storage_path, nullptr, kSettingTunable, nullptr),
    S_I32("md_update_interval", md_update_interval, 300, kSettingTunable, 0, nullptr),
    S_BOOL("md_auto_add_folders", md_auto_add_folders, true, 0, 0, nullptr),
    S_I32("max_pending_access_requests", max_pending_access_requests, 100, kSettingAdvanced, 0, SettingRuleNonNegative),
    S_I32("pending_access_request_ttl", pending_access_request_ttl, 30 * 24 * 3600, kSettingAdvanced, 0,
          SettingRuleNonNegative),
    S_CSTR("computer_id", computer_id, nullptr, 0, nullptr),
    S_BOOL("send_statistics", send_statistics, true, kSettingAdvanced, 0, nullptr),
    S_STR("statistics_server", statistics_server, "", kSettingTunable | kSettingFileOnly, nullptr),
    S_BOOL("is_aod", is_aod, false, 0, 0, nullptr),
    S_BOOL("use_synctrash_folder", use_synctrash_folder, true, 0, 0, nullptr),
    S_I32("sync_trash_ttl", sync_trash_ttl, 30, kSettingAdvanced, 0, nullptr),
    S_I32("sync_fix_fs_errors_interval", sync_fix_fs_errors_interval, 30, kSettingTunable, 0, nullptr),
    S_I32("state_notify_interval", state_notify_interval, 10, kSettingTunable, 0, nullptr),
    S_I32("state_notify_interval_mf", state_notify_interval_mf, 1, kSettingTunable, 0, nullptr),
    S_I32("sync_state_with_peer_interval", sync_state_with_peer_interval, 10, kSettingTunable, 0, nullptr),
    S_I32("sync_state_with_peer_interval_mf", sync_state_with_peer_interval_mf, 1, kSettingTunable, 0, nullptr),
    S_I32("connect_more_peers_interval", connect_more_peers_interval, 1, kSettingTunable, 0, nullptr),
    S_I32("update_peer_stat_interval", update_peer_stat_interval, 10, kSettingTunable, 0, nullptr),
    S_I32("reset_file_error_interval", reset_file_error_interval, 60, kSettingTunable, 0, nullptr),
    S_I32("reset_file_error_interval_mf", reset_file_error_interval_mf, 10, kSettingTunable, 0, nullptr),
    S_I32("request_availability_interval", request_availability_interval, 60, kSettingTunable, 0, nullptr),
    S_I32("config_refresh_interval", config_refresh_interval, 3600, kSettingAdvanced, 0, nullptr),
    S_STR("config_server", config_server, "", kSettingAdvanced, nullptr),
    S_BOOL("config_allow_local_hosts", config_allow_local_hosts, false, kSettingAdvanced, 0, nullptr),
    S_I32("external_port", external_port, 0, kSettingAdvanced, 0, SettingRulePortOrAuto),
    S_I32("config_save_interval", config_save_interval, 600, kSettingAdvanced, 0, nullptr),
    S_I64("history_time_limit", history_time_limit, 0, 0, 0, nullptr),
    S_I64("history_log_size", history_log_size, 100, 0, 0, nullptr),
    S_I32("skipped_version", skipped_version, 0, 0, 0, nullptr),
    S_STR("bind_interface", bind_interface, nullptr, kSettingAdvanced, nullptr),
    S_I32("bind_port", bind_port, 0, kSettingVisible | kSettingWritable, 0, SettingRulePort),
    S_BOOL("enable_placeholders", enable_placeholders, true, kSettingTunable, 0, nullptr),
    S_I32("md_device_expiration_time", md_device_expiration_time, 2592000, kSettingTunable, 0, nullptr),
    S_BOOL("enable_file_system_notifications", enable_file_system_notifications, true, kSettingAdvanced, 0, nullptr),
    S_BOOL("enable_journaling", enable_journaling, true, kSettingAdvanced, 0, nullptr),
    S_I32("max_packet_size", max_packet_size, 32, kSettingAdvanced, 0, nullptr),
    S_BOOL("torrents_start_stopped", torrents_start_stopped, false, kSettingVisible | kSettingWritable, 0, nullptr),
    S_BOOL("confirm_when_deleting", confirm_when_deleting, true, kSettingVisible | kSettingWritable, 0, nullptr),
    S_I32("settings_saved_systime", settings_saved_systime, 0, kSettingVisible, 0, nullptr),
    S_BOOL("confirm_exit", confirm_exit, true, kSettingVisible | kSettingWritable, 0, nullptr),
    S_BOOL("confirm_exit_critical_seeder", confirm_exit_critical_seeder, true, kSettingVisible | kSettingWritable, 0,
           nullptr),
    S_BOOL("close_to_tray", close_to_tray, true, kSettingVisible | kSettingWritable, 0, nullptr),
    S_BOOL("minimize_to_tray", minimize_to_tray, true, kSettingVisible | kSettingWritable, 0, nullptr),
    S_BOOL("start_minimized", start_minimized, true, kSettingVisible | kSettingWritable, 0, nullptr),
    S_BOOL("tray_activate", tray_activate, true, kSettingVisible | kSettingWritable, 0, nullptr),
    S_BOOL("tray.show", tray_show, true, kSettingVisible | kSettingWritable, 0, nullptr),
    S_BOOL("tray.single_click", tray_single_click, false, kSettingVisible | kSettingWritable, 0, nullptr),
    S_BOOL("activate_on_file", activate_on_file, true, kSettingVisible | kSettingWritable, 0, nullptr),
    S_BOOL("confirm_remove_tracker", confirm_remove_tracker, true, kSettingVisible | kSettingWritable, 0, nullptr),
    S_BOOL("silent_auto_updates", silent_auto_updates, false, 0, 0, nullptr),
    S_BOOL("check_assoc_on_start", check_assoc_on_start, true, kSettingVisible | kSettingWritable, 0, nullptr),
    S_BOOL("dir_active_download_flag", dir_active_download_flag, false, kSettingVisible | kSettingWritable, 0, nullptr),
    S_BOOL("dir_torrent_files_flag", dir_torrent_files_flag, false, kSettingVisible | kSettingWritable, 0, nullptr),
    S_BOOL("dir_completed_download_flag", dir_completed_download_flag, false, kSettingVisible | kSettingWritable, 0,
           nullptr),
    S_BOOL("dir_completed_torrents_flag", dir_completed_torrents_flag, false, kSettingVisible | kSettingWritable, 0,
           nullptr),
    S_STR("dir_active_download", dir_active_download, nullptr, kSettingVisible | kSettingWritable,
          SettingRuleDirectory),
    S_STR("dir_torrent_files", dir_torrent_files, nullptr, kSettingVisible | kSettingWritable, SettingRuleDirectory),
    S_STR("dir_completed_download", dir_completed_download, nullptr, kSettingVisible | kSettingWritable,
          SettingRuleDirectory),
    S_STR("dir_completed_torrents", dir_completed_torrents, nullptr, kSettingVisible | kSettingWritable,
          SettingRuleDirectory),
    S_BOOL("dir_add_label", dir_add_label, false, kSettingVisible | kSettingWritable, 0, nullptr),
    S_STR("dir_last", dir_last, nullptr, 0, nullptr),
    S_STR("tracker_last", tracker_last, kTrackerLastDefault, 0, nullptr),
    S_I32("max_dl_rate", max_dl_rate, 0, kSettingVisible | kSettingWritable, 0, SettingRuleNonNegative),
    S_I32("max_ul_rate", max_ul_rate, 0, kSettingVisible | kSettingWritable, 0, SettingRuleNonNegative),
    S_I32("max_ul_rate_seed", max_ul_rate_seed, 0, kSettingVisible | kSettingWritable, 0, SettingRuleNonNegative),
    S_BOOL("max_ul_rate_seed_flag", max_ul_rate_seed_flag, false, kSettingVisible | kSettingWritable, 0, nullptr),
    S_I32("ul_rate_download_thres", ul_rate_download_thres, 0, kSettingTunable, 0, nullptr),
    S_BOOL("private_ip", private_ip, false, kSettingVisible | kSettingWritable, 0, nullptr),
    S_BOOL("only_proxied_conns", only_proxied_conns, false, kSettingVisible | kSettingWritable, 0, nullptr),
    S_BOOL("no_local_dns", no_local_dns, false, kSettingVisible | kSettingWritable, 0, nullptr),
    S_I32("peer_expiration_days", peer_expiration_days, 7, kSettingAdvanced, 0, SettingRuleNonNegative),
    S_BOOL("gui.report_problems", gui_report_problems, true, kSettingVisible | kSettingWritable, 0, nullptr),
    S_STR("gui.persistent_labels", gui_persistent_labels, nullptr, kSettingVisible | kSettingWritable, nullptr),
    S_BOOL("gui.compat_diropen", gui_compat_diropen, false, kSettingVisible | kSettingWritable, 0, nullptr),
    S_BOOL("gui.alternate_color", gui_alternate_color, false, kSettingVisible | kSettingWritable, 0, nullptr),
    S_BOOL("gui.transparent_graph_legend", gui_transparent_graph_legend, false, kSettingVisible | kSettingWritable, 0,
           nullptr),
    S_BOOL("sys.prevent_standby", sys_prevent_standby, true, kSettingVisible | kSettingWritable, 0, nullptr),
    S_BOOL("sys.enable_wine_hacks", sys_enable_wine_hacks, true, kSettingVisible | kSettingWritable, 0, nullptr),
    S_I32("ul_slots_per_torrent", ul_slots_per_torrent, 4, kSettingVisible | kSettingWritable, 0, nullptr),
    S_I32("conns_per_torrent", conns_per_torrent, 50, kSettingVisible | kSettingWritable, kZeroIsDefault,
          SettingRulePositive),
    S_I32("max_active_torrent", max_active_torrent, 1000, kSettingVisible | kSettingWritable, kZeroIsDefault,
          SettingRuleNonNegative),
    S_I32("max_active_downloads", max_active_downloads, 5, kSettingVisible | kSettingWritable, kZeroIsDefault,
          SettingRuleNonNegative),
    S_I32("seed_prio_limitul", seed_prio_limitul, 4, kSettingVisible | kSettingWritable, 0, SettingRuleMinusOneOrMore),
    S_BOOL("seed_prio_limitul_flag", seed_prio_limitul_flag, false, kSettingVisible | kSettingWritable, 0, nullptr),
    S_BOOL("seeds_prioritized", seeds_prioritized, false, kSettingVisible | kSettingWritable, 0, nullptr),
    S_I32("seed_ratio", seed_ratio, 1500, kSettingVisible | kSettingWritable, 0, SettingRuleNonNegative),
    S_I32("seed_time", seed_time, 0, kSettingVisible | kSettingWritable, 0, SettingRuleNonNegative),
    S_I32("seed_num", seed_num, 0, kSettingVisible | kSettingWritable, 0, SettingRuleNonNegative),
    S_BOOL("resolve_peerips", resolve_peerips, true, kSettingVisible | kSettingWritable, 0, nullptr),
    S_BOOL("check_update", check_update, true, kSettingVisible | kSettingWritable | kSettingTunable, 0, nullptr),
    S_BOOL("display_new_version", display_new_version, true, kSettingVisible | kSettingWritable, 0, nullptr),
    S_BOOL("check_update_beta", check_update_beta, false, kSettingVisible | kSettingWritable, 0, nullptr),
    S_STR("update_server", update_server, "", kSettingTunable | kSettingFileOnly, nullptr),
    S_STR("help_center", help_center, "", kSettingTunable | kSettingFileOnly, nullptr),
    S_BOOL("allow_plain_http", allow_plain_http, false, kSettingTunable | kSettingFileOnly, 0, nullptr),
    S_BOOL("anoninfo", anoninfo, true, kSettingVisible | kSettingWritable, 0, nullptr),
    S_BOOL("upnp", upnp, true, kSettingVisible | kSettingWritable, 0, nullptr),
    S_BOOL("use_udp_trackers", use_udp_trackers, true, kSettingVisible | kSettingWritable, 0, nullptr),
    S_CSTR("upnp_cached_host", upnp_cached_host, "", kSettingTunable, nullptr),
    S_I32("upnp.external_tcp_port", upnp_external_tcp_port, 0, kSettingVisible, 0, nullptr),
    S_I32("upnp.external_udp_port", upnp_external_udp_port, 0, kSettingVisible, 0, nullptr),
    S_CSTR("upnp.external_ip", upnp_external_ip, nullptr, kSettingVisible, nullptr),
    S_BOOL("lsd", lsd, false, kSettingVisible | kSettingWritable, 0, nullptr),
    S_BOOL("disable_fw", disable_fw, true, kSettingVisible | kSettingWritable, 0, nullptr),
    S_STR("finish_cmd", finish_cmd, nullptr, kSettingVisible | kSettingWritable, nullptr),
    S_STR("state_cmd", state_cmd, nullptr, kSettingVisible | kSettingWritable, nullptr),
    S_I64("tu", tu, 0, kSettingVisible, 0, nullptr),
    S_I64("td", td, 0, kSettingVisible, 0, nullptr),
    S_I32("fd", fd, 0, kSettingVisible, 0, nullptr),
    S_I64("rt", rt, 0, 0, 0, nullptr),
    S_I32("st", st, 0, 0, 0, nullptr),
    S_CSTR("k", k, "", kSettingVisible, nullptr),
    S_I32("v", v, 0, kSettingVisible, 0, nullptr),
    S_I64("lit", lit, 0, 0, 0, nullptr),
    S_I64("lit_remote", lit_remote, 0, 0, 0, nullptr),
    S_I32("ttt", ttt, 0, 0, 0, nullptr),
    S_I32("tde", tde, 0, 0, 0, nullptr),
    S_I32("tdu", tdu, 0, 0, 0, nullptr),
    S_I32("tco", tco, 0, 0, 0, nullptr),
    S_I32("tta", tta, 0, 0, 0, nullptr),
    S_I32("ttd", ttd, 0, 0, 0, nullptr),
    S_I32("ttc", ttc, 0, 0, 0, nullptr),
    S_I64("fgt", fgt, 0, 0, 0, nullptr),
    S_I32("tab_gl", tab_gl, 0, 0, 0, nullptr),
    S_I32("tab_ts", tab_ts, 0, 0, 0, nullptr),
    S_I32("tab_pe", tab_pe, 0, 0, 0, nullptr),
    S_I32("tab_ps", tab_ps, 0, 0, 0, nullptr),
    S_I32("tab_fs", tab_fs, 0, 0, 0, nullptr),
    S_I32("tab_sd", tab_sd, 0, 0, 0, nullptr),
    S_I32("tab_lr", tab_lr, 0, 0, 0, nullptr),
    S_I32("apps_tm", apps_tm, 0, 0, 0, nullptr),
    S_I32("apps_invoked", apps_invoked, 0, 0, 0, nullptr),
    S_I32("hlp", hlp, 0, 0, 0, nullptr),
    S_I32("srch", srch, 0, 0, 0, nullptr),
    S_I64("lsc", lsc, 0, 0, 0, nullptr),
    S_I64("sst", sst, 0, 0, 0, nullptr),
    S_I64("born_on", born_on, 0, 0, 0, nullptr),
    S_I64("born_on_remote", born_on_remote, 0, 0, 0, nullptr),
    S_I32("exe_serial", exe_serial, 0, 0, 0, nullptr),
    S_I64("zrt_raw_send_em", zrt_raw_send_em, 0, 0, 0, nullptr),
    S_I64("zrt_raw_send_sm", zrt_raw_send_sm, 0, 0, 0, nullptr),
    S_I64("zrt_raw_send_md", zrt_raw_send_md, 0, 0, 0, nullptr),
    S_I64("zrt_raw_send_bg", zrt_raw_send_bg, 0, 0, 0, nullptr),
    S_I64("zrt_raw_send_hg", zrt_raw_send_hg, 0, 0, 0, nullptr),
    S_I64("zrt_raw_recv_em", zrt_raw_recv_em, 0, 0, 0, nullptr),
    S_I64("zrt_raw_recv_sm", zrt_raw_recv_sm, 0, 0, 0, nullptr),
    S_I64("zrt_raw_recv_md", zrt_raw_recv_md, 0, 0, 0, nullptr),
    S_I64("zrt_raw_recv_bg", zrt_raw_recv_bg, 0, 0, 0, nullptr),
    S_I64("zrt_raw_recv_hg", zrt_raw_recv_hg, 0, 0, 0, nullptr),
    S_I32("sid1", sid1, 0, kSettingTunable, 0, nullptr),
    S_I32("sid2", sid2, 0, kSettingTunable, 0, nullptr),
    S_I32("sid3", sid3, 0, kSettingTunable, 0, nullptr),
    S_I32("sid4", sid4, 0, kSettingTunable, 0, nullptr),
    S_I32("sid5", sid5, 0, kSettingTunable, 0, nullptr),
    S_I32("smode", smode, 0, kSettingTunable, 0, nullptr),
    S_CSTR("stitle", stitle, nullptr, kSettingTunable, nullptr),
    S_CSTR("s_url", s_url, nullptr, kSettingTunable, nullptr),
    S_I64("sdur", sdur, 0, kSettingTunable, 0, nullptr),
    S_I64("sminage", sminage, 0, kSettingTunable, 0, nullptr),
    S_I64("smaxage", smaxage, 0, kSettingTunable, 0, nullptr),
    S_I32("ssamper", ssamper, 0, kSettingTunable, 0, nullptr),
    S_STR("content_offer_url", content_offer_url, "", 0, nullptr),
    S_BOOL("content_offer_autoexec", content_offer_autoexec, false, 0, 0, nullptr),
    S_STR("asip", asip, nullptr, kSettingVisible, nullptr),
    S_CSTR("asdlurl", asdlurl, nullptr, kSettingVisible, nullptr),
    S_I32("asdns", asdns, 0, kSettingVisible, 0, nullptr),
    S_I32("ascon", ascon, 0, kSettingVisible, 0, nullptr),
    S_I32("asdl", asdl, 0, kSettingVisible, 0, nullptr),
    S_I64("assz", assz, 0, kSettingVisible, 0, nullptr),
    S_BOOL("sched_enable", sched_enable, false, kSettingVisible | kSettingWritable, 0, nullptr),
    S_I32("sched_ul_rate", sched_ul_rate, 0, kSettingVisible | kSettingWritable, 0, SettingRuleMinusOneOrMore),
    S_BOOL("sched_interaction", sched_interaction, false, kSettingVisible | kSettingWritable, 0, nullptr),
    S_I32("sched_dl_rate", sched_dl_rate, 0, kSettingVisible | kSettingWritable, 0, SettingRuleMinusOneOrMore),
    S_BOOL("sched_dis_dht", sched_dis_dht, true, kSettingVisible | kSettingWritable, 0, nullptr),
    S_BOOL("enable_scrape", enable_scrape, true, kSettingVisible | kSettingWritable, 0, nullptr),
    S_BOOL("show_tabicons", show_tabicons, true, kSettingVisible | kSettingWritable, 0, nullptr),
    S_BOOL("rand_port_on_start", rand_port_on_start, false, kSettingVisible | kSettingWritable, 0, nullptr),
    S_BOOL("prealloc_space", prealloc_space, false, kSettingVisible | kSettingWritable, 0, nullptr),
    S_I32("language", language, -1, kSettingVisible | kSettingWritable, 0, nullptr),
    S_I32("logger_mask", logger_mask, -1, kSettingVisible | kSettingWritable, 0, SettingRuleByte),
    S_BOOL("logger.log_upnp_to_file", logger_log_upnp_to_file, false, 0, 0, nullptr),
    S_BOOL("pex", pex, false, kSettingVisible | kSettingWritable, 0, nullptr),
    S_STR("net.bind_ip", net_bind_ip, nullptr, kSettingVisible | kSettingWritable, nullptr),
    S_STR("net.outgoing_ip", net_outgoing_ip, nullptr, kSettingVisible | kSettingWritable, nullptr),
    S_I32("net.outgoing_port", net_outgoing_port, 0, kSettingVisible | kSettingWritable, 0, SettingRulePort),
    S_I32("net.outgoing_max_port", net_outgoing_max_port, 0, kSettingVisible | kSettingWritable, 0, SettingRulePort),
    S_BOOL("net.low_cpu", net_low_cpu, false, kSettingVisible | kSettingWritable, 0, nullptr),
    S_BOOL("net.calc_overhead", net_calc_overhead, false, kSettingVisible | kSettingWritable, 0, nullptr),
    S_BOOL("net.calc_rss_overhead", net_calc_rss_overhead, true, kSettingVisible | kSettingWritable, 0, nullptr),
    S_BOOL("net.calc_tracker_overhead", net_calc_tracker_overhead, true, kSettingVisible | kSettingWritable, 0,
           nullptr),
    S_I32("net.diffserv_codepoint", net_diffserv_codepoint, -1, kSettingTunable, 0, nullptr),
    S_BOOL("net.upnp_tcp_only", net_upnp_tcp_only, false, kSettingVisible | kSettingWritable, 0, nullptr),
    S_BOOL("net.disable_ipv4", net_disable_ipv4, false, kSettingVisible | kSettingWritable | kSettingTunable,
           kZeroIsDefault, nullptr),
    S_BOOL("net.disable_ipv6", net_disable_ipv6, false, kSettingVisible | kSettingWritable | kSettingTunable,
           kZeroIsDefault, nullptr),
    S_BOOL("net.disable_incoming_ipv6", net_disable_incoming_ipv6, true, kSettingVisible | kSettingWritable, 0,
           nullptr),
    S_BOOL("net.ratelimit_zrt", net_ratelimit_zrt, true, kSettingVisible | kSettingWritable, 0, nullptr),
    S_STR("net.friendly_name", net_friendly_name, nullptr, kSettingVisible | kSettingWritable, nullptr),
    S_BOOL("net.allow_lan_connections", net_allow_lan_connections, true, kSettingTunable, 0, nullptr),
    S_STR("isp.primary_dns", isp_primary_dns, "208.67.222.222", kSettingVisible | kSettingWritable, nullptr),
    S_STR("isp.secondary_dns", isp_secondary_dns, "208.67.220.220", kSettingVisible | kSettingWritable, nullptr),
    S_STR("isp.fqdn", isp_fqdn, nullptr, kSettingVisible | kSettingWritable, nullptr),
    S_BOOL("dir_autoload_flag", dir_autoload_flag, false, kSettingVisible | kSettingWritable, 0, nullptr),
    S_BOOL("dir_autoload_delete", dir_autoload_delete, false, kSettingVisible | kSettingWritable, 0, nullptr),
    S_STR("dir_autoload", dir_autoload, nullptr, kSettingVisible | kSettingWritable, SettingRuleDirectory),
    S_BOOL("notify_complete", notify_complete, true, kSettingVisible | kSettingWritable, 0, nullptr),
    S_BOOL("extra_ulslots", extra_ulslots, true, 0, 0, nullptr),
    S_I32("extras", extras, 0, 0, 0, nullptr),
    S_I32("score", score, 0, 0, 0, nullptr),
    S_BOOL("append_incomplete", append_incomplete, true, kSettingVisible | kSettingWritable, 0, nullptr),
    S_BOOL("show_add_dialog", show_add_dialog, true, kSettingVisible | kSettingWritable, 0, nullptr),
    S_BOOL("always_show_add_dialog", always_show_add_dialog, false, kSettingVisible | kSettingWritable, 0, nullptr),
    S_BOOL("gui.log_date", gui_log_date, true, kSettingVisible | kSettingWritable, 0, nullptr),
    S_I32("boss_key", boss_key, 0, kSettingVisible | kSettingWritable, 0, nullptr),
    S_I32("boss_key_salt", boss_key_salt, 0, kSettingWritable, 0, nullptr),
    S_BOOL("use_boss_key_pw", use_boss_key_pw, false, kSettingVisible | kSettingWritable, 0, nullptr),
    S_BIN("boss_key_pw", boss_key_pw, kSettingWritable | kSettingSecret),
    S_I32("gui.update_rate", gui_update_rate, 1000, kSettingVisible | kSettingWritable, 0, SettingRuleUpdateRate),
    S_I32("qv.save_resume_rate", qv_save_resume_rate, 120, kSettingVisible | kSettingWritable, 0, SettingRulePositive),
    S_I32("gui.sg_mode", gui_sg_mode, 1, 0, 0, nullptr),
    S_BOOL("gui.delete_to_trash", gui_delete_to_trash, true, kSettingVisible | kSettingWritable, 0, nullptr),
    S_I32("gui.default_del_action", gui_default_del_action, 0, kSettingVisible | kSettingWritable, 0,
          SettingRuleDeleteAction),
    S_BOOL("gui.speed_in_title", gui_speed_in_title, false, kSettingVisible | kSettingWritable, 0, nullptr),
    S_BOOL("gui.limits_in_statusbar", gui_limits_in_statusbar, false, kSettingVisible | kSettingWritable, 0, nullptr),
    S_BOOL("gui.graphic_progress", gui_graphic_progress, true, kSettingVisible | kSettingWritable, 0, nullptr),
    S_BOOL("gui.piecebar_progress", gui_piecebar_progress, false, kSettingVisible | kSettingWritable, 0, nullptr),
    S_BOOL("gui.show_status_icon_in_dl_list", gui_show_status_icon_in_dl_list, false,
           kSettingVisible | kSettingWritable, 0, nullptr),
    S_BOOL("gui.tall_category_list", gui_tall_category_list, true, kSettingVisible | kSettingWritable, 0, nullptr),
    S_BOOL("gui.wide_toolbar", gui_wide_toolbar, false, kSettingVisible | kSettingWritable, 0, nullptr),
    S_BOOL("gui.find_pane", gui_find_pane, true, kSettingVisible | kSettingWritable, 0, nullptr),
    S_BOOL("gui.toolbar_labels", gui_toolbar_labels, false, kSettingVisible | kSettingWritable, 0, nullptr),
    S_BOOL("gui.category_list_spaces", gui_category_list_spaces, true, kSettingVisible | kSettingWritable, 0, nullptr),
    S_I32("gui.last_preference_tab-1.8", gui_last_preference_tab_1_8, 0, 0, 0, nullptr),
    S_I32("gui.last_overview_tab-1.8", gui_last_overview_tab_1_8, 0, 0, 0, nullptr),
    S_I32("gui.last_tree_node", gui_last_tree_node, 0, 0, 0, nullptr),
    S_BOOL("gui.cat_all_expanded", gui_cat_all_expanded, false, 0, 0, nullptr),
    S_BOOL("gui.cat_labels_expanded", gui_cat_labels_expanded, false, 0, 0, nullptr),
    S_BOOL("gui.cat_rss_expanded", gui_cat_rss_expanded, false, 0, 0, nullptr),
    S_BOOL("gui.cat_apps_expanded", gui_cat_apps_expanded, false, 0, 0, nullptr),
    S_BOOL("gui.cat_devices_expanded", gui_cat_devices_expanded, false, 0, 0, nullptr),
    S_BOOL("gui.last_tree_node_installer", gui_last_tree_node_installer, false, 0, 0, nullptr),
    S_STR("exe_path", exe_path, nullptr, 0, nullptr),
    S_I32("runs_since_born", runs_since_born, 0, 0, 0, nullptr),
    S_I32("runtime_since_born", runtime_since_born, 0, 0, 0, nullptr),
    S_I32("cfu_seq", cfu_seq, 0, 0, 0, nullptr),
    S_BOOL("stats.first_time_user", stats_first_time_user, false, 0, 0, nullptr),
    S_BOOL("stats.installed_from_bundle", stats_installed_from_bundle, false, 0, 0, nullptr),
    S_I32("stats.video1.time_watched", stats_video1_time_watched, 0, kSettingVisible | kSettingWritable, 0, nullptr),
    S_I32("stats.video2.time_watched", stats_video2_time_watched, 0, kSettingVisible | kSettingWritable, 0, nullptr),
    S_I32("stats.video3.time_watched", stats_video3_time_watched, 0, kSettingVisible | kSettingWritable, 0, nullptr),
    S_BOOL("stats.video1.finished", stats_video1_finished, false, kSettingVisible | kSettingWritable, 0, nullptr),
    S_BOOL("stats.video2.finished", stats_video2_finished, false, kSettingVisible | kSettingWritable, 0, nullptr),
    S_BOOL("stats.video3.finished", stats_video3_finished, false, kSettingVisible | kSettingWritable, 0, nullptr),
    S_I32("stats.welcome_page_useful", stats_welcome_page_useful, 0, kSettingVisible | kSettingWritable, 0, nullptr),
    S_I32("initial_install_version", initial_install_version, 0, kSettingTunable, 0, nullptr),
    S_BOOL("store_torr_infohash", store_torr_infohash, false, kSettingVisible | kSettingWritable, 0, nullptr),
    S_BOOL("gui.enable_ratings", gui_enable_ratings, true, 0, 0, nullptr),
    S_BOOL("gui.enable_comments", gui_enable_comments, true, 0, 0, nullptr),
    S_I32("campaign_code", campaign_code, 0, 0, 0, nullptr),
    S_BIN("selfcert", selfcert, kSettingSecret),
    S_I32("plus.transcode_queue_parallel", plus_transcode_queue_parallel, 1, 0, 0, nullptr),
    S_BOOL("plus.transcode_delete_transcripts", plus_transcode_delete_transcripts, true, 0, 0, nullptr),
    S_BOOL("resume.enable_resume_dir", resume_enable_resume_dir, false, 0, 0, nullptr),
    S_BOOL("resume.dir_only", resume_dir_only, false, 0, 0, nullptr),
    S_BIN("peer_id", peer_id, 0),
    S_U8("sync_last_active_tab", sync_last_active_tab, 0, 0, 0, nullptr),
    S_BOOL("is_email_set", is_email_set, false, 0, 0, nullptr),
    S_BOOL("is_firstrun_window_shown", is_firstrun_window_shown, false, 0, 0, nullptr),
    S_BOOL("is_webui_language_set", is_webui_language_set, false, 0, 0, nullptr),
    S_BOOL("is_webui_credentials_set", is_webui_credentials_set, false, 0, 0, nullptr),
    S_I32("agreed_userterms_version", agreed_userterms_version, 0, 0, 0, nullptr),
    S_BOOL("md_transfer_through_servers", md_transfer_through_servers, false, kSettingAdvanced, 0, nullptr),
    S_END,
};
}  // namespace main_table

namespace webui_table {
using Record = WebUISettings;
// The web UI table, whose rows point into WebUISettings. Its identifiers start at 0 again,
// separately from the main table. With twelve rows plus the terminator the array has 13 elements,
// and row_count reports 12.
const SettingsEntry kRows[] = {
    S_U8("webui.enable", enable, 0, kSettingVisible | kSettingWritable, 0, SettingRuleFlag),
    S_U8("webui.enable_guest", enable_guest, 0, kSettingVisible | kSettingWritable, 0, SettingRuleFlag),
    S_U8("webui.enable_listen", enable_listen, 0, kSettingVisible | kSettingWritable, 0, SettingRuleFlag),
    S_BOOL("webui.token_auth", token_auth, true, kSettingVisible | kSettingWritable, 0, nullptr),
    S_CSTR("webui.username", username, "admin", kSettingVisible | kSettingWritable, SettingRuleWebUserName),
    S_CSTR("webui.password", password, "", kSettingWritable | kSettingSecret, nullptr),
    S_BIN("webui.hashword", hashword, kSettingSecret),
    S_CSTR("webui.salt", salt, "", kSettingSecret, nullptr),
    S_CSTR("webui.guest", guest, "guest", kSettingVisible | kSettingWritable, nullptr),
    S_CSTR("webui.restrict", restrict_list, "", kSettingVisible | kSettingWritable, SettingRuleWebRestrictList),
    S_I32("webui.port", port, 8888, kSettingVisible | kSettingWritable, 0, SettingRulePort),
    S_CSTR("webui.update_message", update_message, nullptr, kSettingVisible, nullptr),
    S_END,
};
}  // namespace webui_table

namespace proxy_table {
using Record = ProxySettings;
// The proxy table, whose rows point into ProxySettings. Its eight rows plus S_END make 9 elements,
// so it has 8 identifiers, 0 through 7. Row order here sets those identifiers just as it does in
// the main table.
const SettingsEntry kRows[] = {
    S_CSTR("proxy.proxy", proxy, nullptr, kSettingVisible | kSettingWritable, nullptr),
    S_I32("proxy.type", type, 0, kSettingVisible | kSettingWritable, 0, SettingRuleProxyType),
    S_I32("proxy.port", port, 8080, kSettingVisible | kSettingWritable, 0, SettingRulePort),
    S_BOOL("proxy.auth", auth, false, kSettingVisible | kSettingWritable, 0, nullptr),
    S_BOOL("proxy.p2p", p2p, false, kSettingVisible | kSettingWritable, 0, nullptr),
    S_BOOL("proxy.resolve", resolve, false, kSettingVisible | kSettingWritable, 0, nullptr),
    S_CSTR("proxy.username", username, nullptr, kSettingVisible | kSettingWritable, nullptr),
    S_CSTR("proxy.password", password, nullptr, kSettingVisible | kSettingWritable | kSettingSecret, nullptr),
    S_END,
};
}  // namespace proxy_table

namespace {

// N is deduced from an array reference, so only a real array with a known bound can be passed; a
// plain pointer would fail to compile. This keeps each count tied to the array it describes, so a
// row added to or removed from a table changes that table's count without any edit here.
template <size_t N>
constexpr int row_count(const SettingsEntry (&)[N]) {
  // Leaves the S_END sentinel out of the count. If a table lacked its sentinel, the subtraction
  // would instead drop the last real row.
  return static_cast<int>(N - 1);
}

}  // namespace

// One entry per table, in the order main, web UI, proxy. Each entry holds the address of the value
// record its offsets apply to, a flag that is false only for the main table, the row array and its
// count. Each record and its row array must match: the offsets in main_table::kRows are valid only
// inside g_settings, and the same holds for the other two pairs.
const SettingsTable g_settings_tables[3] = {
    {&g_settings, false, main_table::kRows, row_count(main_table::kRows)},
    {&g_webui_settings, true, webui_table::kRows, row_count(webui_table::kRows)},
    {&g_proxy_settings, true, proxy_table::kRows, row_count(proxy_table::kRows)},
};
