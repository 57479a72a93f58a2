#pragma once
// Writing a whole buffer to a descriptor, for the files a run keeps beside its items (the index of
// messages, an mbox, the resume record, a plan's files).
#include <cerrno>
#include <string_view>
#include <unistd.h>

namespace beneath {

// False with errno set when a write fails; a write cut short by a signal is resumed.
inline bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = EIO; // no progress: never taken for a file that is whole
            }
            return false;
        }
        bytes.remove_prefix(size_t(n));
    }
    return true;
}

} // namespace beneath
