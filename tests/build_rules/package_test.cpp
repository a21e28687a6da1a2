// The Debian packages of make package, taken apart with dpkg-deb: this
// tree's, the demonstration build (srvlist and appsim against the
// stand-in), and that of a fresh tree configured against the stand-in laid
// out as an installed platform (platform_layout), srvlist alone, built as
// an administrator builds it.  Each holds what make install installs,
// stripped, under /usr, and says what it is in its fields; the srvlist it
// holds lists appsim's servers.
#include "fresh_tree.h"
#include "proc.h"

#include <gtest/gtest.h>

#include <elf.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char *const PASSWORD = "s3cret-pw";

std::string shown(const support::Result &r) { return "status " + std::to_string(r.status) + "\n" + r.out + r.err; }

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Whether the ELF file at path still has a symbol table (.symtab), which
// a stripped program has not; true, too, for what cannot be read as ELF.
bool has_symbol_table(const std::string &path) {
  const std::string f = read_file(path);
  Elf64_Ehdr eh{};
  if (f.size() < sizeof eh) return true;
  std::memcpy(&eh, f.data(), sizeof eh);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) return true;
  auto section = [&](std::size_t i, Elf64_Shdr &sh) {
    const std::uint64_t at = eh.e_shoff + i * eh.e_shentsize;
    if (at + sizeof sh > f.size()) return false;
    std::memcpy(&sh, f.data() + at, sizeof sh);
    return true;
  };
  Elf64_Shdr names{};
  if (!section(eh.e_shstrndx, names) || names.sh_offset >= f.size()) return true;
  for (std::size_t i = 0; i < eh.e_shnum; i++) {
    Elf64_Shdr sh{};
    if (!section(i, sh)) return true;
    const std::uint64_t at = names.sh_offset + sh.sh_name;
    if (at < f.size() && std::strcmp(f.c_str() + at, ".symtab") == 0) return true;
  }
  return false;
}

// The one .deb in dir; "" when there is not exactly one.
std::string only_deb(const std::string &dir) {
  std::vector<std::string> found;
  for (const auto &e : std::filesystem::directory_iterator(dir))
    if (e.path().extension() == ".deb") found.push_back(e.path());
  return found.size() == 1 ? found[0] : "";
}

std::string field(const std::string &deb, const char *name) {
  auto r = support::run({SRVLIST_TEST_DPKG_DEB, "--field", deb, name});
  return r.status == 0 ? r.out : "(dpkg-deb --field " + std::string(name) + ": " + shown(r) + ")";
}

// The package's regular files, sorted, each "MODE PATH", as in
// "-rwxr-xr-x ./usr/bin/srvlist".
std::vector<std::string> files_of(const std::string &deb) {
  auto r = support::run({SRVLIST_TEST_DPKG_DEB, "--contents", deb});
  std::vector<std::string> out;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("-")) out.push_back(line.substr(0, line.find(' ')) + " " + line.substr(line.rfind(' ') + 1));
  if (r.status != 0) out.push_back("(dpkg-deb --contents: " + shown(r) + ")");
  std::sort(out.begin(), out.end());
  return out;
}

struct Package {
  const char *name;
  std::vector<std::string> programs;  // in /usr/bin, each with its page in /usr/share/man/man1
  const char *other;                  // the package that holds the same /usr/bin/srvlist
  std::string synopsis;               // the Description's first line
  std::string says;                   // what the rest of it says, among other things
  bool demonstration;                 // whether it calls itself the demonstration build
};

void check(const std::string &deb, const Package &p, const std::string &work) {
  ASSERT_TRUE(std::filesystem::exists(SRVLIST_TEST_DPKG_DEB)) << "dpkg-deb was not found when this tree was configured";
  ASSERT_FALSE(deb.empty()) << "no package, or more than one, was made";
  EXPECT_EQ(field(deb, "Package"), std::string(p.name) + "\n");
  EXPECT_EQ(field(deb, "Version"), SRVLIST_VERSION "\n");
  EXPECT_EQ(field(deb, "Section"), "admin\n");
  EXPECT_EQ(field(deb, "Conflicts"), std::string(p.other) + "\n");
  EXPECT_EQ(field(deb, "Replaces"), std::string(p.other) + "\n");
  // What the programs load is found; the platform's libraries, from no
  // Debian package, give no dependency.
  const std::string depends = field(deb, "Depends");
  EXPECT_NE(depends.find("libc6 (>= "), std::string::npos) << depends << "(dpkg-shlibdeps, of dpkg-dev, finds it)";
  const std::string description = field(deb, "Description");
  EXPECT_EQ(description.substr(0, description.find('\n')), p.synopsis) << description;
  EXPECT_NE(description.find(p.says), std::string::npos) << description;
  EXPECT_EQ(description.find("demonstration build") != std::string::npos, p.demonstration) << description;

  std::vector<std::string> want;
  for (const auto &prog : p.programs) {
    want.push_back("-rwxr-xr-x ./usr/bin/" + prog);
    want.push_back("-rw-r--r-- ./usr/share/man/man1/" + prog + ".1");
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(files_of(deb), want);

  // Unpacked: the pages as doc/ holds them, the programs stripped and of
  // the project's version, and srvlist a working one.
  const std::string root = work + "/root";
  auto x = support::run({SRVLIST_TEST_DPKG_DEB, "-x", deb, root});
  ASSERT_EQ(x.status, 0) << shown(x);
  for (const auto &prog : p.programs) {
    const std::string page = root + "/usr/share/man/man1/" + prog + ".1";
    EXPECT_EQ(read_file(page), read_file(std::string(SRVLIST_TEST_SOURCE_DIR) + "/doc/" + prog + ".1")) << page;
    const std::string program = root + "/usr/bin/" + prog;
    EXPECT_FALSE(has_symbol_table(program)) << program;
    auto v = support::run({program, "--version"});
    EXPECT_EQ(v.status, 0) << program;
    EXPECT_EQ(v.out, prog + " " SRVLIST_VERSION "\n") << program;
    EXPECT_EQ(v.err, "") << program;
  }
  support::TempFile desc("7 /u/app/bin/ordsrv GRP1 ACTIVE SITE1\n");
  support::Appsim app(desc.path(), {}, PASSWORD);
  auto r = support::run({root + "/usr/bin/srvlist", "admin", "srvlist", PASSWORD, "ops"},
                        {"WSNADDR=" + app.addr(), "WSBLOCKTIME=5"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "7               /ordsrv         GRP1            ACTIVE          SITE1          \n");
  EXPECT_EQ(r.err, "");
}

// A scratch directory of this test's own, empty.
std::string fresh(const std::string &name) {
  const std::string dir = std::string(SRVLIST_TEST_WORK_DIR) + "/" + name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// This tree's package, made by CPack as make package makes it, here
// into a directory of the test's own.
TEST(Package, TheDemonstrationBuildHoldsSrvlistAndAppsim) {
  const std::string work = fresh("demonstration");
  auto c =
      support::run({SRVLIST_TEST_CPACK, "--config", SRVLIST_TEST_BUILD_DIR "/CPackConfig.cmake", "-B", work + "/out"},
                   {}, std::chrono::seconds(120));
  ASSERT_EQ(c.status, 0) << shown(c);
  check(only_deb(work + "/out"),
        {"srvlist-demo",
         {"appsim", "srvlist"},
         "srvlist",
         "list the servers of an application (demonstration build)",
         "appsim, a simulated application\n for it to list",
         true},
        work);
}

// A tree configured against an installed platform, and its package
// target built, as the administrator does once for every host.
TEST(Package, AgainstAnInstalledPlatformHoldsSrvlistAlone) {
  const std::string work = fresh("installed");
  const std::string tree = work + "/tree";
  auto c = support::run(build_rules::configure_installed(tree), {}, std::chrono::seconds(120));
  ASSERT_EQ(c.status, 0) << shown(c);
  auto m = support::run({SRVLIST_TEST_CMAKE, "--build", tree, "--target", "package"}, {}, std::chrono::seconds(300));
  ASSERT_EQ(m.status, 0) << shown(m);
  check(only_deb(tree),
        {"srvlist",
         {"srvlist"},
         "srvlist-demo",
         "list the servers of a running transaction-processing application",
         SRVLIST_TEST_PLATFORM_LAYOUT "/lib",
         false},
        work);
}

}  // namespace
