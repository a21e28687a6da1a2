#include "logging.h"

#include <unistd.h>

#include <cerrno>

namespace appsim {

std::string printable(std::string_view s) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        if (c < 0x20 || c >= 0x7f || c == '\\' || c == '"') {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

void log_line(std::string_view line) {
    std::string rec = "appsim: ";
    rec.append(line);
    rec.push_back('\n');
    // A single write keeps lines whole when stderr is shared; a full pipe
    // must not wedge the server, but stderr is normally a file or terminal.
    const char *p = rec.data();
    std::size_t left = rec.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace appsim
