/*
 * Turns the errno of a failed connect, or the output of a program that met one, into text that
 * points at the machine when its loopback ports have run out. One path knows EADDRNOTAVAIL by
 * number, the other by its message; both end in the same note, which counts TIME_WAIT sockets
 * afresh at each call.
 */
#include "connect_error.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace support {

long sockets_in_time_wait() {
  long n = -1;
  for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    if (!std::getline(in, line)) continue;  // the heading, or nothing to read
    // One readable table is enough to count from 0; -1 is left only when neither gives a heading.
    if (n < 0) n = 0;
    // Each line: slot, local address, remote address, state (06 is
    // TIME_WAIT), then figures that do not matter here.
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      if (fields >> slot >> local >> remote >> state && state == "06") ++n;
    }
  }
  return n;
}

namespace {

std::string port_shortage() {
  const long waiting = sockets_in_time_wait();
  return "this machine has run out of loopback ports (" +
         (waiting < 0 ? std::string("sockets in TIME_WAIT unknown")
                      : std::to_string(waiting) + " sockets in TIME_WAIT") +
         "), not a fault of the code under test";
}

}  // namespace

std::string connect_error(int err) {
  std::string why = std::strerror(err);
  if (err != EADDRNOTAVAIL) return why;
  return why + ": " + port_shortage();
}

std::string port_shortage_in(const std::string &output) {
  std::string said = std::strerror(EADDRNOTAVAIL);
  // The search is case-sensitive, so output with the capital letter strerror gives does not match.
  if (!said.empty()) said[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(said[0])));
  return output.find(said) == std::string::npos ? std::string() : port_shortage();
}

}  // namespace support
