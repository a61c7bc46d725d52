// Values of settings that the foundation reads ("log_ttl", "log_size",
// "gui.log_date", "enable_journaling", ...), with their built-in defaults.
// The settings tables install the live values through the setters.
#pragma once

#include <cstdint>

#include "foundation/templates.h"

namespace foundation_settings {

// "log_ttl": days an archived log is kept; 0 deletes a rotated log. Default 7.
uint32_t log_ttl_days();
void set_log_ttl_days(uint32_t days);
// "log_size": rotation threshold in MiB; 0 switches rotation off. Default 100.
uint64_t log_size_mb();
void set_log_size_mb(uint64_t mb);
// "gui.log_date": time stamps carry the date. Default on.
bool log_date();
void set_log_date(bool on);
// "enable_journaling": folder journals write their files. Default on.
bool enable_journaling();
void set_enable_journaling(bool on);
// "sync_max_time_diff": seconds of clock difference tolerated. Default 600.
int32_t sync_max_time_diff();
void set_sync_max_time_diff(int32_t seconds);
// "send_buf_size" and "recv_buf_size": memory pool limits in MiB. Default 128.
uint32_t send_buf_size_mb();
void set_send_buf_size_mb(uint32_t mb);
uint32_t recv_buf_size_mb();
void set_recv_buf_size_mb(uint32_t mb);
// "allow_plain_http": plain-http bases of outside services may name other
// than loopback hosts. Default off.
bool allow_plain_http();
void set_allow_plain_http(bool on);
// "update_server": read through the settings' reader, which the start-up
// wiring installs (empty until then).
qstring update_server();
void set_update_server_reader(qstring (*reader)());
// The storage folder (where "sync.log", "debug.txt" and journals live).
qstring storage_folder();
void set_storage_folder(const char* path);
// "peer_id": this device's 20-byte identifier (all zero until set).
void peer_id(uint8_t out[20]);
void set_peer_id(const uint8_t id[20]);

}  // namespace foundation_settings
