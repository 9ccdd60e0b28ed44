#include "runtime/process/executor.hpp"

#include <gtest/gtest.h>

namespace kovra::runtime::process {
namespace {

const std::string kLimit = "Arguments เกิน 64 รายการ/16384 UTF-8 bytes หรือมี NUL ไม่มีส่วนใดถูกตัด";

TEST(ProcessExecutor, RunArgumentAndRequestBounds) {
  struct Case {
    const char* name;
    Action action;
    std::vector<std::string> arguments;
    std::optional<std::string> input;
    std::size_t operations;
    std::string error;  // empty: accepted
  };
  const std::vector<std::string> one = {"a"};
  const Case cases[] = {
      {"build without arguments", Action::Build, {}, std::nullopt, 1, ""},
      {"build with one argument", Action::Build, one, std::nullopt, 1, "Build ไม่รับ arguments ของโปรแกรม"},
      {"test with arguments", Action::Test, one, std::nullopt, 1, ""},
      {"65 arguments", Action::Run, std::vector<std::string>(65, "x"), std::nullopt, 1, kLimit},
      {"64 arguments of 257 bytes", Action::Run, std::vector<std::string>(64, std::string(257, 'x')),
       std::nullopt, 1, kLimit},
      {"64 arguments of 256 bytes", Action::Run, std::vector<std::string>(64, std::string(256, 'x')),
       std::nullopt, 1, ""},
      {"NUL byte", Action::Run, {std::string("a\0b", 3)}, std::nullopt, 1, kLimit},
      {"too many arguments beats build", Action::Build, std::vector<std::string>(65, "x"), std::nullopt, 1,
       kLimit},
      {"test with input", Action::Test, {}, "data.txt", 1, "Input violates executor request boundary"},
      {"run with input", Action::Run, {}, "data.txt", 1, ""},
      {"no operations", Action::Run, {}, std::nullopt, 0, "Server did not send a bounded operation list"},
      {"17 operations", Action::Run, {}, std::nullopt, 17, "Server did not send a bounded operation list"},
      {"16 operations", Action::Run, {}, std::nullopt, 16, ""},
  };
  for (const auto& c : cases) {
    auto result = check_executor_bounds(c.action, c.arguments, c.input, c.operations);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.name << ": " << result.error();
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), c.error) << c.name;
    }
  }
}

TEST(ProcessExecutor, TokenExpansion) {
  using V = std::vector<std::string>;
  auto expand = [](std::string_view tool, V tokens, V args, std::optional<std::string> input) {
    return expand_operation_tokens(tool, tokens, args, input, "/p", "/p/web");
  };
  EXPECT_EQ(*expand("cargo", {"run", "$USER_ARGUMENTS"}, {"a", "b"}, "data.txt"),
            (V{"run", "--", "a", "b", "data.txt"}));
  EXPECT_EQ(*expand("cargo", {"run", "$USER_ARGUMENTS"}, {}, std::nullopt), (V{"run"}));
  EXPECT_EQ(*expand("cargo", {"$ROOT/src/main.rs", "$ROOT"}, {}, std::nullopt),
            (V{"/p/src/main.rs", "$ROOT"}));
  EXPECT_EQ(*expand("vite", {"build", "--config", "$ROOT/vite.config.ts"}, {}, std::nullopt),
            (V{"build", "--config", "/p/web/vite.config.ts"}));
  for (const char* bad :
       {"$ROOT/", "$ROOT/a//b", "$ROOT/a/", "$ROOT/./a", "$ROOT/../a", "$ROOT/C:x", "$ROOT/a\\b"}) {
    auto result = expand("trunk", {bad}, {}, std::nullopt);
    ASSERT_FALSE(result) << bad;
    EXPECT_EQ(result.error(), "Invalid Server path token") << bad;
  }
}

}  // namespace
}  // namespace kovra::runtime::process
