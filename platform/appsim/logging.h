// One-line log records on stderr.  Anything that came from a peer or a
// file goes through printable() first, so a name cannot forge log lines or
// drive the terminal.
#pragma once

#include <string>
#include <string_view>

#include "wire.h"

namespace appsim {

// s with control characters, '"' , '\\' and non-ASCII bytes escaped as \xNN.
using wire::printable;

// Writes "appsim: " + line + "\n" to stderr in one write.
void log_line(std::string_view line);

}  // namespace appsim
