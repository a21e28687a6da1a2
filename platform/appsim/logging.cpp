#include "logging.h"

#include <unistd.h>

#include <cerrno>

namespace appsim {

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
