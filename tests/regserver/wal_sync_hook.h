// A VFS over the system's one that can hold or fail the sync of SQLite's write-ahead log,
// so a test can act while a commit is syncing or make a commit fail at its sync. While an
// object lives it is the default VFS: open the store after making it.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vantoro::regserver::test {

class WalSyncHook {
  public:
    WalSyncHook();
    ~WalSyncHook();
    WalSyncHook(const WalSyncHook&) = delete;
    WalSyncHook& operator=(const WalSyncHook&) = delete;

    // The next sync of a log waits in the syncing thread until Release().
    void HoldNext();
    // True once a sync is waiting, false if none did within `limit`.
    bool WaitUntilHeld(std::chrono::milliseconds limit);
    void Release();
    // While set, every sync of a log fails with an I/O error and syncs nothing.
    void FailSyncs(bool fail);
    // Log syncs that went through to the disk.
    int Synced();

    // Called by the VFS's files.
    int Sync(sqlite3_file* real, int flags);

  private:
    sqlite3_vfs vfs_{};
    std::mutex mutex_;
    std::condition_variable changed_;
    bool holdNext_ = false;
    bool held_ = false;
    bool released_ = false;
    bool fail_ = false;
    int synced_ = 0;
};

}  // namespace vantoro::regserver::test
