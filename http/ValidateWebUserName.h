// Range rule of "webui.username": the web-interface login name.
#pragma once

// 0 for a non-empty text without a colon; 2 for a null or empty one, or one
// with a colon.
int ValidateWebUserName(const char* text);
