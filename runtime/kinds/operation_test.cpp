#include "runtime/kinds/operation.hpp"

#include <gtest/gtest.h>

namespace kovra::runtime {
namespace {

using core::Json;

TEST(OperationRecord, ReadsObjectsAndArraysAndRefusesEverythingElse) {
  const Operation expected{"cargo", {"run", "$USER_ARGUMENTS"}, "Cargo.toml", {"src/main.rs"}};
  const Json object = Json::parse(
      R"({"tool":"cargo","arguments":["run","$USER_ARGUMENTS"],"manifest":"Cargo.toml","required_paths":["src/main.rs"]})");
  const Json array = Json::parse(R"(["cargo",["run","$USER_ARGUMENTS"],"Cargo.toml",["src/main.rs"]])");
  EXPECT_EQ(operation_from_value(object).value(), expected);
  EXPECT_EQ(operation_from_value(array).value(), expected);
  EXPECT_TRUE(operation_from_value(
      Json::parse(R"({"tool":"npm","arguments":[],"manifest":"package.json","required_paths":[]})")));

  const char* refused[] = {
      R"({"tool":"npm","arguments":[],"manifest":"package.json","required_paths":[],"extra":null})",
      R"({"tool":"npm","arguments":[],"manifest":null,"required_paths":[]})",
      R"({"tool":"npm","arguments":[],"required_paths":[]})",
      R"({"tool":"npm","arguments":[1],"manifest":"package.json","required_paths":[]})",
      R"({"tool":"npm","arguments":"run","manifest":"package.json","required_paths":[]})",
      R"(["npm",[],"package.json",[],"x"])",
      R"(["npm",[],"package.json"])",
      R"("npm")",
      R"(null)",
      R"(7)",
  };
  for (const char* text : refused) EXPECT_FALSE(operation_from_value(Json::parse(text))) << text;
}

TEST(OperationRecord, ListsReadWholeOrNotAtAllAndCompareInOrder) {
  EXPECT_TRUE(operations_from_value(Json::array()).value().empty());
  auto bad = operations_from_value(
      Json::parse(R"([["npm",[],"package.json",[]],["npm",[],"package.json",[]],["npm",[],null,[]]])"));
  EXPECT_FALSE(bad);
  auto two = operations_from_value(
      Json::parse(R"([["npm",[],"package.json",["a","b"]],["npm",[],"package.json",["b","a"]]])"));
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_NE((*two)[0], (*two)[1]);
  EXPECT_EQ(
      operation_to_json((*two)[0]),
      Json::parse(R"({"arguments":[],"manifest":"package.json","required_paths":["a","b"],"tool":"npm"})"));
}

TEST(OperationBoundary, ToolsAndShapes) {
  const std::string kBoundary = "Server operation violates executor boundary";
  const std::string kStatic = "Invalid static HTML operation";
  const std::string kStandard = "Standard operation violates executor boundary";
  std::vector<std::string> many(97, "a");
  std::vector<std::string> paths17(17, "a");
  struct Case {
    Operation op;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {{"npm", {"run", "dev"}, "web/package.json", {"node_modules/.bin/vite"}}, ""},
      {{"cargo", {"run", "$USER_ARGUMENTS"}, "crates/app/Cargo.toml", {"src/main.rs"}}, ""},
      {{"trunk", {"serve"}, "Cargo.toml", {}}, ""},
      {{"static-html", {}, "index.html", {"index.html"}}, ""},
      {{"npx", {}, "package.json", {}}, kBoundary},
      {{"bun", {}, "package.json", {}}, kBoundary},
      {{"NPM", {}, "package.json", {}}, kBoundary},
      {{"static-html", {}, "index.htm", {"index.html"}}, kStatic},
      {{"static-html", {"x"}, "index.html", {"index.html"}}, kStatic},
      {{"static-html", {}, "index.html", {"index.html", "a.css"}}, kStatic},
      {{"trunk", {}, "package.json", {}}, kBoundary},
      {{"trunk", {}, "web/Cargo.toml", {}}, kBoundary},
      {{"cargo", {}, "target/x/Cargo.toml", {}}, kBoundary},
      {{"cargo", {}, "package.json", {}}, kBoundary},
      {{"npm", {}, "Cargo.toml", {}}, kBoundary},
      {{"npm", many, "package.json", {}}, kBoundary},
      {{"npm", {"$USER_ARGUMENTS"}, "package.json", {}}, ""},
      {{"npm", {"$USER_ARGUMENTS", "$USER_ARGUMENTS"}, "package.json", {}}, kBoundary},
      {{"npm", {std::string("a\0b", 3)}, "package.json", {}}, kBoundary},
      {{"npm", {std::string(16'385, 'a')}, "package.json", {}}, kBoundary},
      {{"npm", {}, "package.json", paths17}, kBoundary},
      {{"npm", {}, "package.json", {"a/../b"}}, kBoundary},
      {{"npm", {}, "package.json", {"a/./b"}}, kBoundary},
      {{"npm", {}, "package.json", {"a\\b"}}, kBoundary},
      {{"npm", {}, "package.json", {"c:x"}}, kBoundary},
      // Arguments and required paths that name a place outside the project.
      {{"cargo", {"build", "--manifest-path", "/etc/x/Cargo.toml"}, "Cargo.toml", {}}, kBoundary},
      {{"cargo", {"build", "--target-dir=../out"}, "Cargo.toml", {}}, kBoundary},
      {{"cargo", {"build", "--config", "build.target-dir=\"/tmp/x\""}, "Cargo.toml", {}}, kBoundary},
      {{"cargo", {"build", "--config", "~/.cargo/evil.toml"}, "Cargo.toml", {}}, kBoundary},
      {{"npm", {"install", "--prefix", "/"}, "package.json", {}}, kBoundary},
      {{"pnpm", {"install", "--dir=a/../../b"}, "package.json", {}}, kBoundary},
      {{"yarn", {"--cwd", "..\\up"}, "package.json", {}}, kBoundary},
      {{"npm", {"-C", "~"}, "package.json", {}}, kBoundary},
      {{"node", {"../../outside.js"}, "package.json", {}}, kBoundary},
      {{"npm", {"run", std::string("a\xff")}, "package.json", {}}, kBoundary},
      {{"npm", {}, "package.json", {"~/x"}}, kBoundary},
      {{"npm", {}, "package.json", {std::string("a\xff")}}, kBoundary},
      // Paths that stay inside, and values that are not paths, are fine.
      {{"cargo",
        {"build", "--target-dir", "target/alt", "--manifest-path=a/../Cargo.toml"},
        "Cargo.toml",
        {}},
       ""},
      {{"npm", {"install", "--registry=https://registry.example/", "--prefix", "web"}, "package.json", {}},
       ""},
      {{"cpp-build", {}, "main.cpp", {"main.cpp"}}, ""},
      {{"python-install", {}, "requirements.txt", {"requirements.txt"}}, ""},
      {{"cpp-install", {}, "main.cpp", {"main.cpp"}}, kStandard},
      {{"cpp-whatever", {}, "main.cpp", {"main.cpp"}}, kStandard},
      {{"java-run", {"a", "b", "c"}, "Main.java", {"Main.java"}}, kStandard},
      {{"java-run", {""}, "Main.java", {"Main.java"}}, kStandard},
      {{"java-run", {"a\nb"}, "Main.java", {"Main.java"}}, kStandard},
      {{"python-run", {}, "main.py", {}}, kStandard},
      {{"python-run", {}, "target/main.py", {"main.py"}}, kStandard},
  };
  for (const auto& c : cases) {
    auto checked = check_operation_boundary(c.op);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << c.op.tool << " " << c.op.manifest << ": " << checked.error();
    } else {
      ASSERT_FALSE(checked) << c.op.tool << " " << c.op.manifest;
      EXPECT_EQ(checked.error(), c.error) << c.op.tool << " " << c.op.manifest;
    }
  }
}

}  // namespace
}  // namespace kovra::runtime
