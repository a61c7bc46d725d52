// The three global value records behind the settings tables: every
// persistent preference of the core is one plain field here, read directly by
// the components; generic code reaches the same fields through the tables.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/templates.h"

// The field of a binary setting: a heap buffer (malloc) and its length.
struct SettingBlob {
  uint8_t* data;
  size_t length;
};

// Fields in row order of the main table; a key's dots and dashes become "_".
struct MainSettings {
  bool rate_limit_local_peers;
  bool folder_defaults_use_relay;
  bool folder_defaults_use_tracker;
  bool folder_defaults_use_lan_broadcast;
  bool folder_defaults_delete_to_trash;
  qstring folder_defaults_known_hosts;
  bool lan_encrypt_data;
  bool disk_low_priority;
  int32_t max_file_size_for_versioning;
  int32_t folder_rescan_interval;
  int32_t sync_max_time_diff;
  bool confirm_folder_remove;
  int32_t send_buf_size;
  int32_t recv_buf_size;
  int32_t max_torrent_metadata_size;
  int64_t log_size;
  int32_t log_ttl;
  int64_t install_time;
  int64_t offer_last_shown;
  int32_t offers_shown;
  int32_t offers_opened;
  int32_t offers_last_id;
  bool profiler_enabled;
  qstring share_link_server;
  // Base address of the invitations' push-proxy service; empty: not used.
  qstring invite_push_proxy_server;
  int64_t ui_version;
  qstring webui_local_storage;
  bool show_copy_key;
  bool delete_from_remote_notified;
  qstring install_path_folder;
  qstring install_path_text;
  qstring install_path_image;
  uint8_t mainWndLocation[16];
  qstring folders_storage_path;
  int32_t md_update_interval;
  bool md_auto_add_folders;
  // Undecided access requests: at most this many per invitation (0: no
  // cap), each kept this many seconds (0: until decided).
  int32_t max_pending_access_requests;
  int32_t pending_access_request_ttl;
  // The hand-over of the master key may be announced to trackers and relays.
  bool md_transfer_through_servers;
  char* computer_id;
  bool send_statistics;
  // Base address of the usage statistics service; empty: nothing is sent.
  qstring statistics_server;
  bool is_aod;
  bool use_synctrash_folder;
  int32_t sync_trash_ttl;
  int32_t sync_fix_fs_errors_interval;
  int32_t state_notify_interval;
  int32_t state_notify_interval_mf;
  int32_t sync_state_with_peer_interval;
  int32_t sync_state_with_peer_interval_mf;
  int32_t connect_more_peers_interval;
  int32_t update_peer_stat_interval;
  int32_t reset_file_error_interval;
  int32_t reset_file_error_interval_mf;
  int32_t request_availability_interval;
  int32_t config_refresh_interval;
  qstring config_server;
  bool config_allow_local_hosts;
  int32_t external_port;
  int32_t config_save_interval;
  int64_t history_time_limit;
  int64_t history_log_size;
  int32_t skipped_version;
  qstring bind_interface;
  int32_t bind_port;
  bool enable_placeholders;
  int32_t md_device_expiration_time;
  bool enable_file_system_notifications;
  bool enable_journaling;
  int32_t max_packet_size;
  bool torrents_start_stopped;
  bool confirm_when_deleting;
  int32_t settings_saved_systime;
  bool confirm_exit;
  bool confirm_exit_critical_seeder;
  bool close_to_tray;
  bool minimize_to_tray;
  bool start_minimized;
  bool tray_activate;
  bool tray_show;
  bool tray_single_click;
  bool activate_on_file;
  bool confirm_remove_tracker;
  bool silent_auto_updates;
  bool check_assoc_on_start;
  bool dir_active_download_flag;
  bool dir_torrent_files_flag;
  bool dir_completed_download_flag;
  bool dir_completed_torrents_flag;
  qstring dir_active_download;
  qstring dir_torrent_files;
  qstring dir_completed_download;
  qstring dir_completed_torrents;
  bool dir_add_label;
  qstring dir_last;
  qstring tracker_last;
  int32_t max_dl_rate;
  int32_t max_ul_rate;
  int32_t max_ul_rate_seed;
  bool max_ul_rate_seed_flag;
  int32_t ul_rate_download_thres;
  bool private_ip;
  bool only_proxied_conns;
  bool no_local_dns;
  int32_t peer_expiration_days;
  bool gui_report_problems;
  qstring gui_persistent_labels;
  bool gui_compat_diropen;
  bool gui_alternate_color;
  bool gui_transparent_graph_legend;
  bool sys_prevent_standby;
  bool sys_enable_wine_hacks;
  int32_t ul_slots_per_torrent;
  int32_t conns_per_torrent;
  int32_t max_active_torrent;
  int32_t max_active_downloads;
  int32_t seed_prio_limitul;
  bool seed_prio_limitul_flag;
  bool seeds_prioritized;
  int32_t seed_ratio;
  int32_t seed_time;
  int32_t seed_num;
  bool resolve_peerips;
  bool check_update;
  bool display_new_version;
  bool check_update_beta;
  // Base address that the update check, feedback and messages share; empty:
  // none of them asks a server.
  qstring update_server;
  // Base address of the help pages the tray menu's help item opens; empty:
  // the item is not offered.
  qstring help_center;
  // Plain-http bases of outside services are used for other than loopback hosts.
  bool allow_plain_http;
  bool anoninfo;
  bool upnp;
  bool use_udp_trackers;
  char* upnp_cached_host;
  int32_t upnp_external_tcp_port;
  int32_t upnp_external_udp_port;
  char* upnp_external_ip;
  bool lsd;
  bool disable_fw;
  qstring finish_cmd;
  qstring state_cmd;
  int64_t tu;
  int64_t td;
  int32_t fd;
  int64_t rt;
  int32_t st;
  char* k;
  int32_t v;
  int64_t lit;
  int64_t lit_remote;
  int32_t ttt;
  int32_t tde;
  int32_t tdu;
  int32_t tco;
  int32_t tta;
  int32_t ttd;
  int32_t ttc;
  int64_t fgt;
  int32_t tab_gl;
  int32_t tab_ts;
  int32_t tab_pe;
  int32_t tab_ps;
  int32_t tab_fs;
  int32_t tab_sd;
  int32_t tab_lr;
  int32_t apps_tm;
  int32_t apps_invoked;
  int32_t hlp;
  int32_t srch;
  int64_t lsc;
  int64_t sst;
  int64_t born_on;
  int64_t born_on_remote;
  int32_t exe_serial;
  int64_t zrt_raw_send_em;
  int64_t zrt_raw_send_sm;
  int64_t zrt_raw_send_md;
  int64_t zrt_raw_send_bg;
  int64_t zrt_raw_send_hg;
  int64_t zrt_raw_recv_em;
  int64_t zrt_raw_recv_sm;
  int64_t zrt_raw_recv_md;
  int64_t zrt_raw_recv_bg;
  int64_t zrt_raw_recv_hg;
  int32_t sid1;
  int32_t sid2;
  int32_t sid3;
  int32_t sid4;
  int32_t sid5;
  int32_t smode;
  char* stitle;
  char* s_url;
  int64_t sdur;
  int64_t sminage;
  int64_t smaxage;
  int32_t ssamper;
  qstring content_offer_url;
  bool content_offer_autoexec;
  qstring asip;
  char* asdlurl;
  int32_t asdns;
  int32_t ascon;
  int32_t asdl;
  int64_t assz;
  bool sched_enable;
  int32_t sched_ul_rate;
  bool sched_interaction;
  int32_t sched_dl_rate;
  bool sched_dis_dht;
  bool enable_scrape;
  bool show_tabicons;
  bool rand_port_on_start;
  bool prealloc_space;
  int32_t language;
  int32_t logger_mask;
  bool logger_log_upnp_to_file;
  bool pex;
  qstring net_bind_ip;
  qstring net_outgoing_ip;
  int32_t net_outgoing_port;
  int32_t net_outgoing_max_port;
  bool net_low_cpu;
  bool net_calc_overhead;
  bool net_calc_rss_overhead;
  bool net_calc_tracker_overhead;
  int32_t net_diffserv_codepoint;
  bool net_upnp_tcp_only;
  bool net_disable_ipv4;
  bool net_disable_ipv6;
  bool net_disable_incoming_ipv6;
  bool net_ratelimit_zrt;
  qstring net_friendly_name;
  bool net_allow_lan_connections;
  qstring isp_primary_dns;
  qstring isp_secondary_dns;
  qstring isp_fqdn;
  bool dir_autoload_flag;
  bool dir_autoload_delete;
  qstring dir_autoload;
  bool notify_complete;
  bool extra_ulslots;
  int32_t extras;
  int32_t score;
  bool append_incomplete;
  bool show_add_dialog;
  bool always_show_add_dialog;
  bool gui_log_date;
  int32_t boss_key;
  int32_t boss_key_salt;
  bool use_boss_key_pw;
  SettingBlob boss_key_pw;
  int32_t gui_update_rate;
  int32_t qv_save_resume_rate;
  int32_t gui_sg_mode;
  bool gui_delete_to_trash;
  int32_t gui_default_del_action;
  bool gui_speed_in_title;
  bool gui_limits_in_statusbar;
  bool gui_graphic_progress;
  bool gui_piecebar_progress;
  bool gui_show_status_icon_in_dl_list;
  bool gui_tall_category_list;
  bool gui_wide_toolbar;
  bool gui_find_pane;
  bool gui_toolbar_labels;
  bool gui_category_list_spaces;
  int32_t gui_last_preference_tab_1_8;
  int32_t gui_last_overview_tab_1_8;
  int32_t gui_last_tree_node;
  bool gui_cat_all_expanded;
  bool gui_cat_labels_expanded;
  bool gui_cat_rss_expanded;
  bool gui_cat_apps_expanded;
  bool gui_cat_devices_expanded;
  bool gui_last_tree_node_installer;
  qstring exe_path;
  int32_t runs_since_born;
  int32_t runtime_since_born;
  int32_t cfu_seq;
  bool stats_first_time_user;
  bool stats_installed_from_bundle;
  int32_t stats_video1_time_watched;
  int32_t stats_video2_time_watched;
  int32_t stats_video3_time_watched;
  bool stats_video1_finished;
  bool stats_video2_finished;
  bool stats_video3_finished;
  int32_t stats_welcome_page_useful;
  int32_t initial_install_version;
  bool store_torr_infohash;
  bool gui_enable_ratings;
  bool gui_enable_comments;
  int32_t campaign_code;
  SettingBlob selfcert;
  int32_t plus_transcode_queue_parallel;
  bool plus_transcode_delete_transcripts;
  bool resume_enable_resume_dir;
  bool resume_dir_only;
  SettingBlob peer_id;
  uint8_t sync_last_active_tab;
  bool is_email_set;
  bool is_firstrun_window_shown;
  bool is_webui_language_set;
  bool is_webui_credentials_set;
  int32_t agreed_userterms_version;
  // Set by code only; no row, never saved.
  bool gui_run;    // the graphical run
  qstring vendor;  // vendor text from the configuration file
};

// The "webui." rows, without the prefix.
struct WebUISettings {
  uint8_t enable;
  uint8_t enable_guest;
  uint8_t enable_listen;
  bool token_auth;
  char* username;
  char* password;
  SettingBlob hashword;
  char* salt;
  char* guest;
  char* restrict_list;
  int32_t port;
  char* update_message;
  // Set by code only; no row, never saved.
  qstring listen;           // listen address of the web interface
  qstring ssl_certificate;  // certificate file name
  qstring ssl_private_key;  // private-key file name
  qstring password_hash;    // password-hash text from the configuration file
  bool force_https;         // serve HTTPS only
  bool port_is_bind_port;   // "webui.port" equals "bind_port"
};

// The "proxy." rows, without the prefix.
struct ProxySettings {
  char* proxy;
  int32_t type;
  int32_t port;
  bool auth;
  bool p2p;
  bool resolve;
  char* username;
  char* password;
};

// The records start zeroed (empty strings, null pointers) until the settings
// file or the defaults fill them. The main record is read by every thread and
// written under the core lock or during start-up; the other two are guarded
// by the network lock.
extern MainSettings g_settings;
extern WebUISettings g_webui_settings;
extern ProxySettings g_proxy_settings;
