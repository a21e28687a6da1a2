// The application password a join must present.
#pragma once

#include <string>
#include <string_view>

namespace appsim {

// From the first line of file when it is not empty, else from
// APPSIM_PASSWORD.  Never from the command line, where ps would show it.
bool load_password(const std::string &file, std::string &out, std::string &err);

// Compares without a data-dependent early exit, so the time a refusal
// takes tells nothing about how much of a guess was right.
bool password_matches(std::string_view expected, std::string_view offered);

}  // namespace appsim
