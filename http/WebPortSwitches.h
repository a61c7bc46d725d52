// Two switches of the web port, process-wide and off unless something turns
// them on: every request goes to the web interface (whatever its path), and
// pairing through the web interface is allowed ("/gui/pair" on a restricted
// listener, the loopback "/gui/pingimg" picture). Nothing in the program
// turns either on today.
#pragma once

bool http_route_all_to_web();
void http_set_route_all_to_web(bool on);
bool http_pairing_allowed();
void http_set_pairing_allowed(bool on);
