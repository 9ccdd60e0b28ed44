// The environment observations of a real Node project folder: only listed probes run, reads go
// through checked access within their limits.
#include "runtime/node/environment_instruction.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "runtime/files/testdata/temp_project.hpp"
#include "runtime/kinds/tool_lookup.hpp"

namespace kovra::runtime {
namespace {

// The files are written before the project is opened, and each test gets its own fixture object,
// so a test may overwrite or remove them without affecting the others.
class NodeEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    project_.write("package.json", R"({"name":"demo","scripts":{"test":"node --test"}})");
    project_.write("package-lock.json", "{}");
    project_.write("src/index.ts", "export const x = 1;\n");
    auto space = open_project_root(project_.root().string());
    ASSERT_TRUE(space.has_value()) << space.error();
    space_ = *space;
  }
  std::expected<core::Json, std::string> observe(std::vector<std::string> probes,
                                                 std::vector<std::string> reads) {
    return node_environment_instruction(space_, probes, reads);
  }
  testing::TempProject project_;
  ProjectSpace space_;
};

TEST_F(NodeEnvironment, AnswersListedProbesAndReadsInOrder) {
  auto got = observe({"node", "cargo"}, {"package.json", "Cargo.lock"});
  ASSERT_TRUE(got.has_value()) << got.error();
  // The result depends on the machine: with Node.js installed the version must start with "v", as
  // in "v20.0.0", and without it the probe must still be present as null.
  if (find_tool_in_cargo_or_path(space_.captured_root, "node")) {
    ASSERT_TRUE((*got)["probes"]["node"].is_string());
    EXPECT_TRUE((*got)["probes"]["node"].get<std::string>().starts_with("v"));
  } else {
    EXPECT_TRUE((*got)["probes"]["node"].is_null());
  }
  // Only the key is required, because cargo may or may not be installed where the test runs.
  ASSERT_TRUE((*got)["probes"].contains("cargo"));
  ASSERT_EQ((*got)["files"].size(), 2u);
  const core::Json& manifest = (*got)["files"][0];
  EXPECT_EQ(manifest["path"], "package.json");
  EXPECT_EQ(manifest["status"], "READ");
  EXPECT_EQ(manifest["content"], R"({"name":"demo","scripts":{"test":"node --test"}})");
  EXPECT_TRUE(manifest["content_hash"].get<std::string>().starts_with("sha256:"));
  // A missing file is unreadable and adds nothing to the total.
  EXPECT_EQ((*got)["files"][1], (core::Json{{"path", "Cargo.lock"}, {"status", "UNREADABLE"}}));

  // Asking for nothing is a valid request and gives an empty array and an empty object, not null
  // and not a refusal.
  auto empty = observe({}, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, (core::Json{{"files", core::Json::array()}, {"probes", core::Json::object()}}));
}

TEST_F(NodeEnvironment, InstructionsOutsideTheListsRunNothing) {
  // If this script were run, it would leave a file named "ran" in its working directory.
  project_.write("node_modules/.bin/evil", "#!/bin/sh\ntouch ran\n");
  // The cases cover repeated entries, names outside the lists, a program path, a command text and
  // a parent path. The last two are longer than the limits, with 5 probes against 4 and 6 reads
  // against 5, and also repeat an entry.
  const std::pair<std::vector<std::string>, std::vector<std::string>> refused[] = {
      {{"node", "node"}, {}},
      {{}, {"package.json", "package.json"}},
      {{"yarn"}, {}},
      {{"node_modules/.bin/evil"}, {}},
      {{"sh -c 'touch ran'"}, {}},
      {{}, {"tsconfig.json"}},
      {{}, {"../package.json"}},
      {{"npm", "rustc", "cargo", "node", "npm"}, {}},
      {{},
       {"Cargo.toml", "Cargo.lock", "package.json", "package-lock.json", "npm-shrinkwrap.json",
        "Cargo.toml"}},
  };
  for (const auto& [probes, reads] : refused) {
    auto got = observe(probes, reads);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), kEnvironmentInstructionUnsupported);
  }
  EXPECT_FALSE(std::filesystem::exists(project_.path("ran")));
}

// The first file breaks the limit for one file with 1,500,000 bytes. The second, at 600,000, is
// within that limit, but the sum of 2,100,000 passes 2,000,000, which shows that the first was
// counted although its content was left out.
TEST_F(NodeEnvironment, LargeFilesCountTowardsTheTotalWhetherReportedOrNot) {
  project_.write("package-lock.json", std::string(1'500'000, 'x'));
  project_.write("package.json", std::string(600'000, 'y'));
  auto got = observe({}, {"package-lock.json", "package.json"});
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ((*got)["files"][0], (core::Json{{"path", "package-lock.json"}, {"status", "TOO_LARGE"}}));
  EXPECT_EQ((*got)["files"][1], (core::Json{{"path", "package.json"}, {"status", "TOO_LARGE"}}));

  // The old file has to go first, because a link cannot be created under a name that exists. The
  // new link leads outside the project, so the read must report it as unreadable.
  std::filesystem::remove(project_.path("package.json"));
  std::filesystem::create_symlink("/etc/hostname", project_.path("package.json"));
  got = observe({}, {"package.json"});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)["files"][0]["status"], "UNREADABLE");
}

}  // namespace
}  // namespace kovra::runtime
