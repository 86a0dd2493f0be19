/*
 * Puts a wrapping VFS in front of SQLite's default one so a test can intercept the syncs of
 * write-ahead-log files. The constructor copies the default VFS, swaps in Open and registers the
 * copy as the new default. Open runs the real open into the tail of each file allocation and
 * installs kMethods; every entry there forwards to the real file, except that a WAL file's Sync
 * goes through WalSyncHook::Sync. That method, under mutex_, fails, holds or counts the sync
 * according to the flags set by HoldNext, Release and FailSyncs, with changed_ waking the waiters
 * on either side. Callbacks find the object only through gHook, which names the most recently
 * constructed hook.
 */
#include "tests/regserver/wal_sync_hook.h"

#include <cstddef>

namespace vantoro::regserver::test {
namespace {

// The hook in use and the VFS it wraps; SQLite's callbacks carry no object of ours.
WalSyncHook* gHook = nullptr;
// The VFS that was the default at construction, made the default again by the destructor.
sqlite3_vfs* gReal = nullptr;

// Ours in front, the system VFS's own file right behind it in the same allocation.
struct HookFile {
    // base must come first so the sqlite3_file pointer SQLite passes can be cast to HookFile.
    sqlite3_file base;
    sqlite3_file* real;
    // Set at open from SQLITE_OPEN_WAL, so only log files reach the hook.
    bool wal;
};

sqlite3_file* Real(sqlite3_file* f) {
    return reinterpret_cast<HookFile*>(f)->real;
}

// These methods hand each call unchanged to the real file's own method table.
int Close(sqlite3_file* f) {
    return Real(f)->pMethods->xClose(Real(f));
}
int Read(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
    return Real(f)->pMethods->xRead(Real(f), buffer, amount, offset);
}
int Write(sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
    return Real(f)->pMethods->xWrite(Real(f), buffer, amount, offset);
}
int Truncate(sqlite3_file* f, sqlite3_int64 size) {
    return Real(f)->pMethods->xTruncate(Real(f), size);
}
// Database and journal syncs skip the hook and go straight to the real file.
int Sync(sqlite3_file* f, int flags) {
    if (reinterpret_cast<HookFile*>(f)->wal) {
        return gHook->Sync(Real(f), flags);
    }
    return Real(f)->pMethods->xSync(Real(f), flags);
}
int FileSize(sqlite3_file* f, sqlite3_int64* size) {
    return Real(f)->pMethods->xFileSize(Real(f), size);
}
int Lock(sqlite3_file* f, int level) {
    return Real(f)->pMethods->xLock(Real(f), level);
}
int Unlock(sqlite3_file* f, int level) {
    return Real(f)->pMethods->xUnlock(Real(f), level);
}
int CheckReservedLock(sqlite3_file* f, int* out) {
    return Real(f)->pMethods->xCheckReservedLock(Real(f), out);
}
int FileControl(sqlite3_file* f, int op, void* arg) {
    return Real(f)->pMethods->xFileControl(Real(f), op, arg);
}
int SectorSize(sqlite3_file* f) {
    return Real(f)->pMethods->xSectorSize(Real(f));
}
int DeviceCharacteristics(sqlite3_file* f) {
    return Real(f)->pMethods->xDeviceCharacteristics(Real(f));
}
int ShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
    return Real(f)->pMethods->xShmMap(Real(f), region, size, extend, out);
}
int ShmLock(sqlite3_file* f, int offset, int n, int flags) {
    return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags);
}
void ShmBarrier(sqlite3_file* f) {
    Real(f)->pMethods->xShmBarrier(Real(f));
}
int ShmUnmap(sqlite3_file* f, int deleteFlag) {
    return Real(f)->pMethods->xShmUnmap(Real(f), deleteFlag);
}
int Fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
    return Real(f)->pMethods->xFetch(Real(f), offset, amount, out);
}
int Unfetch(sqlite3_file* f, sqlite3_int64 offset, void* page) {
    return Real(f)->pMethods->xUnfetch(Real(f), offset, page);
}

// Version 3 declares that the table holds the shared-memory entries and xFetch/xUnfetch, which WAL
// mode and memory mapping use.
const sqlite3_io_methods kMethods = {
    3,
    Close,
    Read,
    Write,
    Truncate,
    Sync,
    FileSize,
    Lock,
    Unlock,
    CheckReservedLock,
    FileControl,
    SectorSize,
    DeviceCharacteristics,
    ShmMap,
    ShmLock,
    ShmBarrier,
    ShmUnmap,
    Fetch,
    Unfetch,
};

// SQLite allocates szOsFile bytes for f, set by the constructor to sizeof(HookFile) plus the real
// VFS's size, so the real file fits right after the HookFile part.
int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
    auto* file = reinterpret_cast<HookFile*>(f);
    file->base.pMethods = nullptr;
    file->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + sizeof(HookFile));
    file->wal = (flags & SQLITE_OPEN_WAL) != 0;
    const int rc = gReal->xOpen(gReal, name, file->real, flags, outFlags);
    // SQLite closes a file whose methods are set even when the open failed.
    file->base.pMethods = file->real->pMethods ? &kMethods : nullptr;
    return rc;
}

}  // namespace

// sqlite3_vfs_find(nullptr) returns the current default VFS.
WalSyncHook::WalSyncHook() {
    gReal = sqlite3_vfs_find(nullptr);
    gHook = this;
    // Copying keeps every other callback of the real VFS; only the name, the file size and xOpen
    // change.
    vfs_ = *gReal;
    vfs_.pNext = nullptr;
    vfs_.zName = "vantoro-test-wal-sync-hook";
    vfs_.szOsFile = static_cast<int>(sizeof(HookFile)) + gReal->szOsFile;
    vfs_.xOpen = Open;
    // Registering as the default means a later open that names no VFS uses the hook, so the store
    // must be opened after construction.
    sqlite3_vfs_register(&vfs_, 1);
}

WalSyncHook::~WalSyncHook() {
    // Releasing first lets a thread held in Sync go before the VFS is unregistered.
    Release();
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(gReal, 1);
    gHook = nullptr;
}

// Resetting held_ and released_ keeps an earlier hold or release from satisfying the next
// WaitUntilHeld or letting the next held sync through at once.
void WalSyncHook::HoldNext() {
    const std::lock_guard lock(mutex_);
    holdNext_ = true;
    held_ = false;
    released_ = false;
}

bool WalSyncHook::WaitUntilHeld(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // Returns true immediately when a sync is already held; otherwise returns the predicate's
    // value once limit passes.
    return changed_.wait_for(lock, limit, [this] { return held_; });
}

void WalSyncHook::Release() {
    // released_ stays set until the next HoldNext, so a release that comes before the sync arrives
    // still lets it pass.
    const std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
}

void WalSyncHook::FailSyncs(bool fail) {
    const std::lock_guard lock(mutex_);
    fail_ = fail;
}

int WalSyncHook::Synced() {
    const std::lock_guard lock(mutex_);
    return synced_;
}

int WalSyncHook::Sync(sqlite3_file* real, int flags) {
    {
        std::unique_lock lock(mutex_);
        // Failing is checked before holding, so while syncs fail nothing waits, and a pending
        // HoldNext stays armed.
        if (fail_) {
            return SQLITE_IOERR_FSYNC;
        }
        if (holdNext_) {
            // Clearing holdNext_ before waiting means only one sync is held per HoldNext.
            holdNext_ = false;
            held_ = true;
            changed_.notify_all();
            // Bounded: a test that never releases fails on its own checks, not by hanging.
            changed_.wait_for(lock, std::chrono::seconds(60), [this] { return released_; });
        }
    }
    // The real sync runs outside the lock, so test threads calling Synced or Release are never
    // blocked by disk I/O.
    const int rc = real->pMethods->xSync(real, flags);
    if (rc == SQLITE_OK) {
        const std::lock_guard lock(mutex_);
        ++synced_;
    }
    return rc;
}

}  // namespace vantoro::regserver::test
