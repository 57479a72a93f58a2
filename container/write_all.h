#pragma once
// Writing a whole buffer to a descriptor, for the containers' own files (the index, an mbox).
#include <cerrno>
#include <string_view>
#include <unistd.h>

namespace container {

// False with errno set when a write fails; a write cut short by a signal is resumed.
inline bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(size_t(n));
    }
    return true;
}

} // namespace container
