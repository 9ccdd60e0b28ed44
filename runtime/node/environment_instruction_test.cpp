// The environment observations of a real Node project folder: only listed probes run, reads go
// through checked access within their limits.
#include "runtime/node/environment_instruction.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "runtime/files/testdata/temp_project.hpp"
#include "runtime/kinds/tool_lookup.hpp"

namespace kovra::runtime {
namespace {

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
  auto got = observe({"lock_files", "node_version"}, {"src/index.ts", "package.json"});
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ((*got)["probes"]["lock_files"], core::Json::array({"package-lock.json"}));
  if (find_tool_in_cargo_or_path(space_.captured_root, "node")) {
    ASSERT_TRUE((*got)["probes"]["node_version"].is_string());
    EXPECT_TRUE((*got)["probes"]["node_version"].get<std::string>().starts_with("v"));
  }
  ASSERT_EQ((*got)["reads"].size(), 2u);
  EXPECT_EQ((*got)["reads"][0], (core::Json{{"path", "src/index.ts"}, {"content", "export const x = 1;\n"}}));
  EXPECT_EQ((*got)["reads"][1]["path"], "package.json");
}

TEST_F(NodeEnvironment, ServiceTextsNeverRunAndReadsStayChecked) {
  project_.write("node_modules/.bin/evil", "#!/bin/sh\ntouch ran\n");
  EXPECT_EQ(observe({"node_version", "node_modules/.bin/evil"}, {}).error(),
            kEnvironmentInstructionUnsupported);
  EXPECT_EQ(observe({"sh -c 'touch ran'"}, {}).error(), kEnvironmentInstructionUnsupported);
  EXPECT_FALSE(std::filesystem::exists(project_.path("ran")));

  std::filesystem::create_symlink("/etc/hostname", project_.path("linked.json"));
  EXPECT_FALSE(observe({}, {"linked.json"}).has_value());
  EXPECT_FALSE(observe({}, {"../outside.json"}).has_value());
  EXPECT_FALSE(observe({}, {"/etc/hostname"}).has_value());

  project_.write("bin.dat", std::string("\xff\xfe", 2));
  EXPECT_EQ(observe({}, {"bin.dat"}).error(), kEnvironmentReadNotText);

  project_.write("big.json", std::string(kEnvironmentMaxFileBytes + 1, 'x'));
  EXPECT_FALSE(observe({}, {"big.json"}).has_value());
  project_.write("full.json", std::string(kEnvironmentMaxFileBytes, 'x'));
  EXPECT_TRUE(observe({}, {"full.json", "full.json"}).has_value());
  EXPECT_EQ(observe({}, {"full.json", "full.json", "package.json"}).error(), kEnvironmentReadsTooLarge);
}

}  // namespace
}  // namespace kovra::runtime
