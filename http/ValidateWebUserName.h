// Range rule of "webui.username": the web-interface login name.
#pragma once

// 0 for a non-empty text; 2 for a null or empty one.
int ValidateWebUserName(const char* text);
