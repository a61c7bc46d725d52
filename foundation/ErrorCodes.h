// Error codes of operations that a user or an API client starts, and the
// text each one shows (fixed identifiers or localised sentences).
#pragma once

#include <cstdint>

#include "foundation/templates.h"

enum SyncErrorCode : int32_t {
  SE_NO_ERROR = 0,
  SE_INVALID_PARAMETER = 1,
  SE_OPERATION_DENIED = 2,
  SE_UNKNOWN_ERROR = 3,
  SE_UNMANAGED_FOLDER = 4,
  SE_NO_OWNER_PERMISSIONS = 5,
  SE_OPERATION_DELAYED = 6,
  SE_MISSING_REQUIRED_PARAMETER = 7,
  SE_INVALID_PARAMETER_VALUE = 8,
  SE_OBJECT_NOT_FOUND = 9,
  SE_OBJECT_EXISTS = 10,
  SE_NO_TRACKER_CONNECTION = 11,
  SE_NO_NETWORK = 12,
  SE_NO_TRACKER_LIST_ERROR = 13,
  SE_FS_CANT_OPEN_DESTINATION = 100,
  SE_FS_NO_WRITE_PERMISSION = 101,
  SE_FS_NO_FREE_SPACE = 102,
  SE_FS_CANT_IDENTIFY_DESTINATION = 103,
  SE_FS_RESET_OWNERSHIP = 104,
  SE_FS_DESTINATION_NOT_EMPTY = 105,
  SE_FS_DESTINATION_NOT_EMPTY_OVERWRITE = 106,
  SE_FS_INVALID_MUTEX_FILE = 107,
  SE_FS_ACCESS_DENIED = 108,
  SE_FS_DESTINATION_EXISTS = 109,
  SE_FS_DATABASE_ERROR = 110,
  SE_SM_ALREADY_ADDED = 200,
  SE_SM_INVALID_SECRET = 201,
  SE_SM_CONTAINS_SYNCING_FOLDER = 202,
  SE_SM_READ_ONLY_PART = 203,
  SE_SM_INVALID_FOLDER_TYPE = 204,
  SE_SM_NO_IDENTITY = 205,
  SE_SM_PARENT_NESTED_FOLDER = 206,
  SE_SM_NOT_INITIALIZED = 207,
  SE_SM_CHILD_NESTED_FOLDER = 208,
  SE_SM_INVALID_IDENTITY = 209,
  SE_MC_EXCESSIVE_TIME_DIFF = 300,
  SE_MC_INVALID_MESSAGE = 301,
  SE_MC_INVALID_HASH = 302,
  SE_MC_INVALID_OR_MISSING_PARAMETER = 303,
  SE_MC_DICTIONARY_CREATION_ERROR = 304,
  SE_MC_FILE_ENTRY_CREATION_ERROR = 305,
  SE_MC_BAD_SIGNATURE = 306,
  SE_MC_HASH_CHANGED_DURING_MERGE = 307,
  SE_MC_INVALID_ACL = 308,
  SE_SH_ONE_FOLDER_ONLY = 400,
  SE_SH_DIRECTORY_MISSING = 401,
  SE_SH_PERFORMED_LATER = 402,
  SE_SH_PENDING_FOLDER = 403,
  SE_SH_NO_FOLDER_FOR_PATH = 404,
  SE_SH_NO_SYNC_PATH = 405,
  SE_WU_PASSWORD_MISMATCH = 502,
  SE_WU_PASSWORD_EMPTY = 503,
  SE_WU_MISSING_USERNAME = 504,
  SE_WU_TOO_MANY_CONNECTIONS = 505,
  SE_WU_CONNECTION_NOT_INITIALIZED = 506,
  SE_MF_ALREADY_EXISTS = 601,
  SE_MF_DOES_NOT_EXIST = 602,
  SE_SL_INVALID_LINK = 800,
  SE_SL_UNSUPPORTED_VERSION = 801,
};

// The product's display name, put into the texts that name it.
extern const char kProductDisplayName[];

// The text of an error code; localised texts go through the current language.
void get_error_message(qstring& out, int32_t code);

// Where the translations of the localised texts come from: LocalizeString
// unless another translator is installed (null goes back to it).
using ErrorTextTranslator = const char* (*)(const char* english);
void set_error_text_translator(ErrorTextTranslator translator);
