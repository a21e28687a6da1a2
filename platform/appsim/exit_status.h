// appsim's exit statuses, as appsim(1) lists them.
#pragma once

namespace appsim {

// Stopped by SIGINT or SIGTERM, or the help written.
inline constexpr int kExitStopped = 0;
// The event loop could not be set up, or failed while serving.
inline constexpr int kExitLoopFailed = 1;
// Did not start: a wrong command line, no usable password, a refused
// description, an address it cannot listen on; or the help could not be
// written.
inline constexpr int kExitNotStarted = 2;

}  // namespace appsim
