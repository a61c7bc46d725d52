// Storing the web-interface password: only a salted hash is kept.
#pragma once

// Draws a new salt (the Base64 text of 32 random bytes from the system's
// random source), stores SHA-1 of the salt text followed by the password as
// "webui.hashword" with the salt as "webui.salt", and clears the clear text
// "webui.password". False, with nothing changed but the clear text cleared,
// when no random bytes can be had.
bool http_set_password(const char* password);
