// The application appsim pretends to be: a table of servers read from a
// plain-text description file.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace appsim {

struct Server {
  std::int32_t srvid = 0;
  std::string name;
  std::string group;
  std::string state;
  std::string lmid;
};

// Parses a description: one server a line, "SRVID SERVERNAME SRVGRP STATE
// LMID", '#' to end of line is a comment, blank lines are skipped.  On a bad
// line returns false with err = "LABEL:LINE: what is wrong".
bool parse_description(std::istream &in, const std::string &label, std::vector<Server> &out, std::string &err);

// Reads the file at path; err names the file when it cannot be read.
bool load_description(const std::string &path, std::vector<Server> &out, std::string &err);

}  // namespace appsim
