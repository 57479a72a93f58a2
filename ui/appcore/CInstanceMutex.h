#pragma once

#include <string>

// The single-instance lock: an exclusive advisory lock on a file named after the lock, held for the
// life of the process. The kernel drops it when the holder ends in any way, so a crash leaves no
// stale lock behind.
class CInstanceMutex {
public:
    // Takes (or finds taken) the lock called `name` in the per-user runtime folder
    // ($XDG_RUNTIME_DIR, else the temporary folder with the user id in the name).
    explicit CInstanceMutex(const std::string& name);
    ~CInstanceMutex();
    CInstanceMutex(const CInstanceMutex&) = delete;
    CInstanceMutex& operator=(const CInstanceMutex&) = delete;

    // True only when another process holds the lock. When the lock file cannot be made at all this
    // copy runs unguarded, as the rule is only ever a courtesy to the user.
    bool AlreadyRunning() const { return m_dwLastError == kAlreadyExists; }
    static std::string LockPath(const std::string& name);

    static constexpr int kAlreadyExists = 183;
    int m_dwLastError = 0; // kAlreadyExists, or the errno of a failed creation, or 0
    int m_hMutex = -1;     // the lock file's descriptor while held
};
