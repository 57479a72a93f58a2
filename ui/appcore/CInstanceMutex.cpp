/*
 * Takes a non-blocking exclusive flock on a per-user file in the constructor and closes it in the
 * destructor. The outcome is left in m_dwLastError, and m_hMutex stays -1 unless the lock is held.
 */
#include "ui/appcore/CInstanceMutex.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

std::string CInstanceMutex::LockPath(const std::string& name) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string folder;
    if (runtime && *runtime) {
        folder = runtime;
    } else {
        const char* tmp = std::getenv("TMPDIR");
        folder = (tmp && *tmp) ? tmp : "/tmp";
        // Without a runtime folder the user id keeps two users' locks apart.
        folder += "/velkora-tarnwick-" + std::to_string(::getuid());
        ::mkdir(folder.c_str(), 0700);
    }
    return folder + "/" + name + ".lock";
}

CInstanceMutex::CInstanceMutex(const std::string& name) {
    const std::string path = LockPath(name);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        m_dwLastError = errno;
        return;
    }
    // flock belongs to the open file, not the process, so a second object of the same name is
    // refused even within one process.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // errno is read before close, which may overwrite it.
        m_dwLastError = (errno == EWOULDBLOCK) ? kAlreadyExists : errno;
        ::close(fd);
        return;
    }
    m_hMutex = fd;
}

CInstanceMutex::~CInstanceMutex() {
    if (m_hMutex >= 0) {
        ::close(m_hMutex);
        m_hMutex = -1;
    }
}
