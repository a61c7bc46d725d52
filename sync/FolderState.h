// A folder's run state (paused by the user, stopped with the core, its error
// code, the bandwidth schedule's suspensions) and the folder error codes with
// what each means. The state's "paused" is the one run-state value kept in
// the folder's dictionary of the core state file.
#pragma once

#include <cstdint>

class BencEntity;
class SyncSerializer;

// Errors a folder reports (texts in the core's error table).
enum FolderError : int32_t {
  kFolderErrorNone = 0,
  kFolderErrorCannotOpen = 100,    // no directory there, or no path
  kFolderErrorNoPermission = 101,  // not writable, or could not be created
  kFolderErrorDiskFull = 102,
  kFolderErrorCannotIdentify = 103,     // relocation target without ".sync/"
  kFolderErrorNotEmpty = 105,           // and the key may write
  kFolderErrorNotEmptyOverwrite = 106,  // and files could be overwritten
  kFolderErrorRestricted = 108,         // refused by the directory policy
  kFolderErrorAccessRevoked = 111,
  kFolderErrorAlreadyAdded = 200,
  kFolderErrorInvalidKey = 201,
  kFolderErrorInvalidType = 204,  // path change without a files controller
};

class FolderState {
 public:
  // Clears the error and both suspensions.
  void Init(bool paused, bool stopped);

  bool IsPaused() const { return paused_; }
  bool IsStopped() const { return stopped_; }
  void SetPaused(bool on) { paused_ = on; }
  void SetStopped(bool on) { stopped_ = on; }
  int32_t GetError() const { return error_; }
  void SetError(int32_t code) { error_ = code; }
  bool IsUploadSuspended() const { return upload_suspended_; }
  bool IsDownloadSuspended() const { return download_suspended_; }
  void SetUploadSuspended(bool on) { upload_suspended_ = on; }
  void SetDownloadSuspended(bool on) { download_suspended_ = on; }

  bool CanDownload() const;
  // A full disk still lets the folder upload.
  bool CanUpload() const;

  // "stopped_by_user" when present, else "paused"; a non-zero value pauses
  // (a zero one never clears the pause).
  void Load(const BencEntity& folder);
  // "paused" as 0 or 1.
  void Save(SyncSerializer& out) const;

 private:
  bool paused_ = false;
  bool stopped_ = false;
  int32_t error_ = 0;
  bool upload_suspended_ = false;
  bool download_suspended_ = false;
};
