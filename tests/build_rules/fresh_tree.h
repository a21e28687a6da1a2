// srvlist configured the way a user with an installed platform configures
// it, against the stand-in laid out as such an installation
// (SRVLIST_TEST_PLATFORM_LAYOUT), in a fresh build tree.
#pragma once

#include <string>
#include <vector>

namespace build_rules {

// The library list of doc/installed-platform.md's command, as it stands there.
inline const char *const PLATFORM_LIBS = "wsc;buft;nws;nwi;gp;fml32;fml;nsl;dl;pthread";

// The command that configures tree.
inline std::vector<std::string> configure_installed(const std::string &tree) {
  // The same compilers, flags, build type, warnings and sanitizers as
  // this tree, so that the stand-in's archives link.
  const std::string layout = SRVLIST_TEST_PLATFORM_LAYOUT;
  return {SRVLIST_TEST_CMAKE,
          "-S",
          SRVLIST_TEST_SOURCE_DIR,
          "-B",
          tree,
          "-G",
          SRVLIST_TEST_GENERATOR,
          "-DCMAKE_MAKE_PROGRAM=" SRVLIST_TEST_MAKE_PROGRAM,
          "-DCMAKE_C_COMPILER=" SRVLIST_TEST_C_COMPILER,
          "-DCMAKE_CXX_COMPILER=" SRVLIST_TEST_CXX_COMPILER,
          "-DCMAKE_C_FLAGS=" SRVLIST_TEST_C_FLAGS,
          "-DCMAKE_CXX_FLAGS=" SRVLIST_TEST_CXX_FLAGS,
          "-DCMAKE_EXE_LINKER_FLAGS=" SRVLIST_TEST_LINKER_FLAGS,
          "-DCMAKE_BUILD_TYPE=" SRVLIST_TEST_BUILD_TYPE,
          "-DSRVLIST_WERROR=" SRVLIST_TEST_WERROR,
          "-DSRVLIST_SANITIZE=" SRVLIST_TEST_SANITIZE,
          "-DSRVLIST_PLATFORM_INCLUDE_DIR=" + layout + "/include",
          "-DSRVLIST_PLATFORM_LIB_DIR=" + layout + "/lib",
          std::string("-DSRVLIST_PLATFORM_LIBS=") + PLATFORM_LIBS};
}

}  // namespace build_rules
