// What a test's failed connect says.  A machine whose loopback ports are
// all held, most often by another program's sockets in TIME_WAIT, refuses
// every new connection with EADDRNOTAVAIL; the bare "Cannot assign
// requested address" then sends a newcomer hunting a fault in the tool.
#pragma once

#include <string>

namespace support {

// strerror(err); for EADDRNOTAVAIL, followed on the same line by the
// shortage of loopback ports and how many sockets are in TIME_WAIT.
std::string connect_error(int err);

// The same note for what a program the test ran wrote, when it reports
// that errno (in the lower case srvlist's platform gives it); else "".
std::string port_shortage_in(const std::string &output);

// Sockets in TIME_WAIT on this machine, IPv4 and IPv6 together; -1 when
// neither of the kernel's tables can be read.
long sockets_in_time_wait();

}  // namespace support
