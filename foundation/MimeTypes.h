// Content types by file-name extension for the web server and the API.
#pragma once

// The type of the text after the last "." (compared without regard to case);
// null when unknown or when the name has no ".". A repeated extension takes its
// first entry.
const char* get_mime_type(const char* file_name);
