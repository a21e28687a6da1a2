// srvlist built the way a user with an installed platform builds it, and
// run: the stand-in laid out as such an installation (the platform_layout
// target: the three headers in one directory, the libraries under the
// names srvlist links in another), the tool configured alone against
// those two directories in a fresh build tree, built, and run against
// appsim on a free loopback port; stdout, stderr and exit status compared
// exactly.
#include "proc.h"

#include <gtest/gtest.h>

#include <elf.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

namespace {

const char *const PASSWORD = "s3cret-pw";
// The library list of doc/installed-platform.md's command, as it stands there.
const char *const PLATFORM_LIBS = "wsc;buft;nws;nwi;gp;fml32;fml;nsl;dl;pthread";

struct Build {
  const char *name;
  std::vector<std::string> options;  // beyond the two directories and the libraries
  bool dynamic;                      // whether the program asks for a dynamic loader
};
void PrintTo(const Build &b, std::ostream *os) { *os << b.name; }

// Whether the ELF file at path names a dynamic loader (a PT_INTERP
// program header), as every dynamically linked program does.
bool has_interpreter(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  Elf64_Ehdr eh{};
  if (!in.read(reinterpret_cast<char *>(&eh), sizeof eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS64)
    return false;
  for (int i = 0; i < eh.e_phnum; i++) {
    Elf64_Phdr ph{};
    in.seekg(static_cast<std::streamoff>(eh.e_phoff + static_cast<std::uint64_t>(i) * eh.e_phentsize));
    if (!in.read(reinterpret_cast<char *>(&ph), sizeof ph)) return false;
    if (ph.p_type == PT_INTERP) return true;
  }
  return false;
}

std::string shown(const support::Result &r) { return "status " + std::to_string(r.status) + "\n" + r.out + r.err; }

class InstalledPlatform : public testing::TestWithParam<Build> {};

TEST_P(InstalledPlatform, BuildsTheToolAloneThatListsTheServers) {
  const Build &b = GetParam();
  const std::string layout = SRVLIST_TEST_PLATFORM_LAYOUT;
  const std::string tree = std::string(SRVLIST_TEST_WORK_DIR) + "/" + b.name;
  std::filesystem::remove_all(tree);

  // The same compilers, flags, build type, warnings and sanitizers as
  // this tree, so that the stand-in's archives link.
  std::vector<std::string> configure = {SRVLIST_TEST_CMAKE,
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
  configure.insert(configure.end(), b.options.begin(), b.options.end());
  auto c = support::run(configure, {}, std::chrono::seconds(120));
  ASSERT_EQ(c.status, 0) << shown(c);
  auto m = support::run({SRVLIST_TEST_CMAKE, "--build", tree, "--target", "srvlist"}, {}, std::chrono::seconds(300));
  ASSERT_EQ(m.status, 0) << shown(m);
  const std::string srvlist = tree + "/bin/srvlist";
  EXPECT_EQ(has_interpreter(srvlist), b.dynamic);

  struct Run {
    const char *name;
    const char *password;
    int status;
    std::string out, err;
  };
  const Run runs[] = {
      {"listing", PASSWORD, 0,
       "7               /ordsrv         GRP1            ACTIVE          SITE1          \n"
       "30              /paysrv         GRP2            INACTIVE        SITE2          \n",
       ""},
      {"wrong password", "not-the-password", 2, "",
       "Tpinit failed : TPEPERM - permission denied: join refused: bad password\n"},
  };
  support::TempFile desc("7 /u/app/bin/ordsrv GRP1 ACTIVE SITE1\n30 /u/app/bin/paysrv GRP2 INACTIVE SITE2\n");
  support::Appsim app(desc.path(), {}, PASSWORD);
  for (const auto &r : runs) {
    auto got =
        support::run({srvlist, "admin", "srvlist", r.password, "ops"}, {"WSNADDR=" + app.addr(), "WSBLOCKTIME=5"});
    EXPECT_EQ(got.status, r.status) << r.name << "\n" << got.err;
    EXPECT_EQ(got.out, r.out) << r.name;
    EXPECT_EQ(got.err, r.err) << r.name;
  }
}

// As built by default (the libraries' archives linked into a program that
// loads the C and C++ runtimes at start), and fully static.  Sanitizers
// always link dynamically, so a sanitized tree builds only the first.
const Build BUILDS[] = {
    {"Default", {}, true},
#if !SRVLIST_TEST_SANITIZED
    {"Static", {"-DSRVLIST_STATIC=ON"}, false},
#endif
};

INSTANTIATE_TEST_SUITE_P(Builds, InstalledPlatform, testing::ValuesIn(BUILDS),
                         [](const testing::TestParamInfo<Build> &info) { return std::string(info.param.name); });

}  // namespace
