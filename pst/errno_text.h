#pragma once
// The text of an errno value ("No such file or directory"), safe on any thread: std::strerror
// may hand every thread the same buffer, and files are read and written on worker threads.
#include <cstring>
#include <string>

namespace pst {
namespace detail {
// strerror_r comes in two forms: GNU gives the text (not always in buf), XSI fills buf and gives 0.
inline std::string strerrorText(const char* gnu, const char*) {
    return gnu;
}
inline std::string strerrorText(int xsi, const char* buf) {
    return xsi == 0 ? std::string(buf) : std::string("unknown error");
}
} // namespace detail

inline std::string errnoText(int err) {
    char buf[256] = {};
    return detail::strerrorText(strerror_r(err, buf, sizeof buf), buf);
}

} // namespace pst
