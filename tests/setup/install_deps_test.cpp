// The make targets as an ordinary user who can install nothing: not root, no sudo on PATH, and a
// package database in which nothing is installed (dpkg's own DPKG_ADMINDIR pointing at an empty
// folder), so every package a target asks for reads as missing. Each target stops before building,
// names the packages it needs (only those) and the command that installs them, and never runs a
// sudo that is not there. Nothing is installed and nothing is fetched: the user cannot, and the
// target stops at the check.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace kovra::tests {
namespace {

namespace fs = std::filesystem;

// Programs a machine may lack; the private PATH holds every other program of the system's.
const std::set<std::string> kLeftOut = {"sudo",   "cargo", "rustc", "rustup", "node",
                                        "nodejs", "npm",   "npx",   "java",   "javac"};

struct Ran {
  int status = -1;
  std::string output;
};

// A folder the user `nobody` can read, holding a copy of the Makefile and the script (the checkout
// itself may lie in a folder only its owner can enter), an empty package database and a PATH of
// links to the system's programs.
class Machine {
 public:
  Machine() {
    char folder[] = "/tmp/kovra-setup-test-XXXXXX";
    if (mkdtemp(folder) == nullptr) return;
    root_ = folder;
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(root_ / "checkout/scripts");
    fs::copy_file(fs::path(KOVRA_SOURCE_DIR) / "Makefile", root_ / "checkout/Makefile");
    fs::copy_file(fs::path(KOVRA_SOURCE_DIR) / "scripts/install-deps.sh",
                  root_ / "checkout/scripts/install-deps.sh");
    fs::create_directories(root_ / "dpkg");
    fs::create_directories(root_ / "bin");
    for (const char* system : {"/usr/bin", "/bin"}) {
      std::error_code ignored;
      for (const auto& entry : fs::directory_iterator(system, ignored)) {
        const std::string name = entry.path().filename();
        if (kLeftOut.contains(name) || fs::exists(fs::symlink_status(root_ / "bin" / name))) continue;
        fs::create_symlink(entry.path(), root_ / "bin" / name, ignored);
      }
    }
  }
  ~Machine() {
    std::error_code ignored;
    if (!root_.empty()) fs::remove_all(root_, ignored);
  }

  bool ready() const { return !root_.empty() && fs::exists(root_ / "bin/make"); }

  // `make <target>` in the copy, as a user other than root, with only the private PATH.
  Ran make(const std::string& target) const {
    std::string command;
    // As root the run drops to the user nobody, who could not install anything even if asked.
    if (::geteuid() == 0) command = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    command += "env -i PATH=" + (root_ / "bin").string() + " DPKG_ADMINDIR=" + (root_ / "dpkg").string() +
               " HOME=" + root_.string() + " LANG=C make --no-print-directory -C " +
               (root_ / "checkout").string() + " " + target + " 2>&1";
    Ran ran;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return ran;
    char buffer[4096];
    std::size_t read = 0;
    while ((read = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) ran.output.append(buffer, read);
    const int status = ::pclose(pipe);
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ran;
  }

 private:
  fs::path root_;
};

// The words of the first line that begins with `prefix`, after it.
std::vector<std::string> words_after(const std::string& text, const std::string& prefix) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const auto at = line.find(prefix);
    if (at == std::string::npos) continue;
    std::istringstream rest(line.substr(at + prefix.size()));
    std::vector<std::string> words;
    for (std::string word; rest >> word;) words.push_back(word);
    return words;
  }
  return {};
}

struct TargetCase {
  std::string target;
  std::vector<std::string> named;      // among the packages the target asks for
  std::vector<std::string> not_named;  // what it does not need
};

TEST(InstallDeps, EachTargetNamesWhatItLacksAndTheCommandWithoutSudo) {
  Machine machine;
  ASSERT_TRUE(machine.ready());
  const std::vector<TargetCase> cases = {
      {"demo",
       {"cmake", "libwebkit2gtk-4.1-dev", "libgtk-3-dev", "libacl1-dev", "nodejs", "npm"},
       {"cargo", "libbenchmark-dev", "libgtest-dev", "clang-16", "chromium", "fonts-thai-tlwg", "xvfb"}},
      {"run",
       {"libwebkit2gtk-4.1-dev", "nodejs", "fonts-thai-tlwg"},
       {"cargo", "libbenchmark-dev", "libgtest-dev", "clang-16", "xvfb"}},
      {"release", {"libwebkit2gtk-4.1-dev", "nodejs", "libbenchmark-dev"}, {"cargo", "libgtest-dev", "xvfb"}},
      {"bench", {"libbenchmark-dev", "xvfb", "gnome-keyring"}, {"cargo", "libgtest-dev", "clang-16"}},
      {"fuzz",
       {"clang-16", "libclang-rt-16-dev", "libre2-dev", "libacl1-dev"},
       {"nodejs", "npm", "cargo", "libgtest-dev"}},
      {"test", {"libgtest-dev", "cargo", "default-jdk-headless", "python3-venv", "chromium", "xvfb"}, {}},
  };
  for (const TargetCase& c : cases) {
    SCOPED_TRACE("make " + c.target);
    const Ran ran = machine.make(c.target);
    EXPECT_NE(ran.status, 0) << ran.output;
    EXPECT_EQ(ran.output.find("command not found"), std::string::npos) << ran.output;
    EXPECT_NE(ran.output.find("no sudo"), std::string::npos) << ran.output;
    EXPECT_NE(ran.output.find("nothing was installed and nothing was built"), std::string::npos)
        << ran.output;
    EXPECT_NE(ran.output.find("then run `make " + c.target + "` again"), std::string::npos) << ran.output;
    // No build step ran after the check.
    EXPECT_EQ(ran.output.find("cmake --preset"), std::string::npos) << ran.output;

    const std::vector<std::string> missing =
        words_after(ran.output, "`make " + c.target + "` needs packages that are not installed:");
    const std::vector<std::string> command =
        words_after(ran.output, "apt-get update && apt-get install -y --no-install-recommends");
    ASSERT_FALSE(missing.empty()) << ran.output;
    EXPECT_EQ(command, missing) << ran.output;
    const std::set<std::string> listed(missing.begin(), missing.end());
    for (const std::string& package : c.named) EXPECT_TRUE(listed.contains(package)) << package;
    for (const std::string& package : c.not_named) EXPECT_FALSE(listed.contains(package)) << package;
  }
}

}  // namespace
}  // namespace kovra::tests
