// The reason phrases of the HTTP status codes this server sends: one table,
// so that every response line carries the standard phrase.
#pragma once

// The standard reason phrase of `status`; "Unknown" for a code outside the
// table.
const char* http_reason_phrase(int status);
