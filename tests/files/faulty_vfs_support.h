// An SQLite file system for tests that makes writes fail on demand, as a full
// or failing disk would: it wraps the default one, becomes the default while
// installed, and passes every call through except the writes it is told to
// refuse.
#pragma once

#include <sqlite3.h>

#include <cstring>

// Wraps the process's default SQLite file system in a copy that registers itself as the new
// default, so every database opened while an instance lives goes through Open. Open places the
// real file handle just past the wrapper's header in one block and installs a method table that
// forwards each call to it. Write is the exception: it returns the code set by FailWrites while
// that code is nonzero. The destructor unregisters the copy and makes the wrapped file system the
// default again, and instance_ links the static Write to the live object.
class FaultyVfs {
 public:
  FaultyVfs() {
    real_ = sqlite3_vfs_find(nullptr);
    vfs_ = *real_;
    // The real file handle sits right after File in the same block SQLite allocates, so the size
    // must cover both; Open relies on this when it points real at f + 1.
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    vfs_.zName = "qvtest-faulty";
    // Open finds its owning object again through pAppData.
    vfs_.pAppData = this;
    vfs_.xOpen = Open;
    sqlite3_vfs_register(&vfs_, 1);
    instance_ = this;
  }
  ~FaultyVfs() {
    sqlite3_vfs_unregister(&vfs_);
    // Registering the wrapped file system with the default flag set restores it as the default for
    // later opens.
    sqlite3_vfs_register(real_, 1);
    instance_ = nullptr;
  }
  FaultyVfs(const FaultyVfs&) = delete;
  FaultyVfs& operator=(const FaultyVfs&) = delete;

  // Every write answers this code from now on (0: writes work again).
  void FailWrites(int code) { fail_ = code; }

 private:
  struct File {
    sqlite3_file base;
    sqlite3_file* real;
  };

  static sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

  static int Open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out) {
    FaultyVfs* self = static_cast<FaultyVfs*>(vfs->pAppData);
    File* f = reinterpret_cast<File*>(file);
    f->real = reinterpret_cast<sqlite3_file*>(f + 1);
    int rc = self->real_->xOpen(self->real_, name, f->real, flags, out);
    // SQLite expects pMethods to be valid or null after xOpen even when the open fails; null means
    // it will not call Close on a file whose real open failed.
    if (rc != SQLITE_OK || !f->real->pMethods) {
      f->base.pMethods = nullptr;
      return rc;
    }
    // One method table per process: a copy of the real one with the write
    // and the close replaced.
    static sqlite3_io_methods methods;
    methods = *f->real->pMethods;
    methods.xWrite = Write;
    methods.xClose = Close;
    // Capture-free lambdas convert to the plain function pointers the table holds.
    methods.xRead = [](sqlite3_file* p, void* b, int n, sqlite3_int64 o) {
      return real(p)->pMethods->xRead(real(p), b, n, o);
    };
    methods.xTruncate = [](sqlite3_file* p, sqlite3_int64 n) { return real(p)->pMethods->xTruncate(real(p), n); };
    methods.xSync = [](sqlite3_file* p, int flags) { return real(p)->pMethods->xSync(real(p), flags); };
    methods.xFileSize = [](sqlite3_file* p, sqlite3_int64* n) { return real(p)->pMethods->xFileSize(real(p), n); };
    methods.xLock = [](sqlite3_file* p, int l) { return real(p)->pMethods->xLock(real(p), l); };
    methods.xUnlock = [](sqlite3_file* p, int l) { return real(p)->pMethods->xUnlock(real(p), l); };
    methods.xCheckReservedLock = [](sqlite3_file* p, int* r) {
      return real(p)->pMethods->xCheckReservedLock(real(p), r);
    };
    methods.xFileControl = [](sqlite3_file* p, int op, void* a) {
      return real(p)->pMethods->xFileControl(real(p), op, a);
    };
    methods.xSectorSize = [](sqlite3_file* p) { return real(p)->pMethods->xSectorSize(real(p)); };
    methods.xDeviceCharacteristics = [](sqlite3_file* p) { return real(p)->pMethods->xDeviceCharacteristics(real(p)); };
    methods.xShmMap = [](sqlite3_file* p, int i, int sz, int ext, void volatile** out) {
      return real(p)->pMethods->xShmMap(real(p), i, sz, ext, out);
    };
    methods.xShmLock = [](sqlite3_file* p, int o, int n, int f) {
      return real(p)->pMethods->xShmLock(real(p), o, n, f);
    };
    methods.xShmBarrier = [](sqlite3_file* p) { real(p)->pMethods->xShmBarrier(real(p)); };
    methods.xShmUnmap = [](sqlite3_file* p, int d) { return real(p)->pMethods->xShmUnmap(real(p), d); };
    methods.xFetch = [](sqlite3_file* p, sqlite3_int64 o, int n, void** out) {
      return real(p)->pMethods->xFetch(real(p), o, n, out);
    };
    methods.xUnfetch = [](sqlite3_file* p, sqlite3_int64 o, void* b) {
      return real(p)->pMethods->xUnfetch(real(p), o, b);
    };
    f->base.pMethods = &methods;
    return rc;
  }

  static int Write(sqlite3_file* p, const void* b, int n, sqlite3_int64 o) {
    // For example, FailWrites(SQLITE_FULL) makes each write report a full disk until
    // FailWrites(0); once the object is destroyed, instance_ is null and writes pass through.
    if (instance_ && instance_->fail_) return instance_->fail_;
    return real(p)->pMethods->xWrite(real(p), b, n, o);
  }

  static int Close(sqlite3_file* p) { return real(p)->pMethods->xClose(real(p)); }

  static inline FaultyVfs* instance_ = nullptr;
  sqlite3_vfs* real_;
  sqlite3_vfs vfs_;
  int fail_ = 0;
};
