/*
 * Wraps SQLite's default VFS in a shim that is itself the default for as long as the object lives.
 * SQLite opens a file through open(), which has the system layer open its own file right behind a
 * small header. After that each call on the file arrives in a static method, which finds the real
 * file from the header and passes the call on. Only write() consults the shared flag that
 * set_full() flips, so a connection already open is affected from its next write. The object must
 * outlive every connection opened through it, since SQLite and the open files keep pointers into
 * it.
 */
#pragma once
// A disk that fills up on demand, for SQLite: while it is registered, every connection the process
// opens goes through the system's own file layer, except that while `full` is set each write is
// refused the way a full disk refuses it, and SQLite fails with "database or disk is full". Reads,
// locks and the write-ahead log's shared memory go through unchanged.
#include <sqlite3.h>

#include <atomic>

namespace kolv::test {

class FullDisk {
 public:
  FullDisk() : real_(sqlite3_vfs_find(nullptr)) {
    vfs_ = *real_;
    vfs_.zName = "kolv-full-disk";
    // SQLite allocates this many bytes per open file, so it must hold both parts: with a 16-byte
    // header and a system file of 120 bytes, 136.
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    vfs_.pAppData = this;
    vfs_.xOpen = &FullDisk::open;
    // The 1 makes it the default, so code that opens a database without naming a VFS gets it too.
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~FullDisk() {
    sqlite3_vfs_unregister(&vfs_);
    // Registering the system layer again with 1 makes it the default once more.
    sqlite3_vfs_register(real_, 1);
  }
  // SQLite holds the address of vfs_, and pAppData points back at this object, so it must stay in
  // one place.
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

  void set_full(bool full) { full_ = full; }

 private:
  // Our header, then the system layer's own file.
  struct File {
    // Must stay the first member: SQLite's sqlite3_file pointer is cast straight to File.
    sqlite3_file base;
    FullDisk* owner;
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
  };
  static File* of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
  static sqlite3_file* real(sqlite3_file* f) { return of(f)->real(); }
  static const sqlite3_io_methods* m(sqlite3_file* f) { return real(f)->pMethods; }

  static int open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    auto* self = static_cast<FullDisk*>(vfs->pAppData);
    File* f = of(file);
    f->owner = self;
    f->base.pMethods = nullptr;
    // The system layer gets its own VFS, not ours, whose pAppData was replaced with this object.
    const int rc = self->real_->xOpen(self->real_, name, f->real(), flags, out_flags);
    // SQLite calls xClose whenever pMethods is set, even after a failed open, so ours is set
    // exactly when the real file has methods to close it with.
    if (f->real()->pMethods) f->base.pMethods = &kMethods;
    return rc;
  }

  static int close(sqlite3_file* f) { return m(f)->xClose(real(f)); }
  static int read(sqlite3_file* f, void* p, int n, sqlite3_int64 off) {
    return m(f)->xRead(real(f), p, n, off);
  }
  static int write(sqlite3_file* f, const void* p, int n, sqlite3_int64 off) {
    // Refused before anything reaches the disk, so even overwriting existing bytes fails while
    // truncate and sync still work.
    if (of(f)->owner->full_) return SQLITE_FULL;
    return m(f)->xWrite(real(f), p, n, off);
  }
  static int truncate(sqlite3_file* f, sqlite3_int64 size) { return m(f)->xTruncate(real(f), size); }
  static int sync(sqlite3_file* f, int flags) { return m(f)->xSync(real(f), flags); }
  static int file_size(sqlite3_file* f, sqlite3_int64* size) { return m(f)->xFileSize(real(f), size); }
  static int lock(sqlite3_file* f, int level) { return m(f)->xLock(real(f), level); }
  static int unlock(sqlite3_file* f, int level) { return m(f)->xUnlock(real(f), level); }
  static int check_reserved(sqlite3_file* f, int* out) { return m(f)->xCheckReservedLock(real(f), out); }
  static int file_control(sqlite3_file* f, int op, void* arg) { return m(f)->xFileControl(real(f), op, arg); }
  static int sector_size(sqlite3_file* f) { return m(f)->xSectorSize(real(f)); }
  static int device_characteristics(sqlite3_file* f) { return m(f)->xDeviceCharacteristics(real(f)); }
  static int shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** p) {
    return m(f)->xShmMap(real(f), region, size, extend, p);
  }
  static int shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    return m(f)->xShmLock(real(f), offset, n, flags);
  }
  static void shm_barrier(sqlite3_file* f) { m(f)->xShmBarrier(real(f)); }
  static int shm_unmap(sqlite3_file* f, int remove) { return m(f)->xShmUnmap(real(f), remove); }
  // No memory-mapped reads: every page goes through read().
  static int fetch(sqlite3_file*, sqlite3_int64, int, void** p) {
    *p = nullptr;
    return SQLITE_OK;
  }
  static int unfetch(sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; }

  // Version 3 tells SQLite that the shared-memory and fetch entries are present; the entries are
  // positional and must keep this order.
  static constexpr sqlite3_io_methods kMethods = {3,
                                                  &close,
                                                  &read,
                                                  &write,
                                                  &truncate,
                                                  &sync,
                                                  &file_size,
                                                  &lock,
                                                  &unlock,
                                                  &check_reserved,
                                                  &file_control,
                                                  &sector_size,
                                                  &device_characteristics,
                                                  &shm_map,
                                                  &shm_lock,
                                                  &shm_barrier,
                                                  &shm_unmap,
                                                  &fetch,
                                                  &unfetch};

  sqlite3_vfs* real_;
  sqlite3_vfs vfs_{};
  // Atomic, so a test can flip it while other threads are writing.
  std::atomic<bool> full_{false};
};

}  // namespace kolv::test
