/*
 * Runs the "__proto__" key rewrite over a table of JSON texts and compares each result byte for
 * byte, with keys that must change beside look-alikes (values, longer keys, escaped text inside a
 * string) that must stay.
 */
#include "platform/shell/page_literal.hpp"

#include <gtest/gtest.h>

namespace kovra::platform::shell {
namespace {

TEST(PageLiteral, ProtoKeysBecomeComputedKeysAndNothingElseChanges) {
  struct Case {
    const char* name;
    std::string entry;
    std::string written;
  };
  const Case cases[] = {
      {"no such key", R"([1,7,{"a":"__proto__"}])", R"([1,7,{"a":"__proto__"}])"},
      {"first key", R"([1,7,{"__proto__":{"x":1}}])", R"([1,7,{["__proto__"]:{"x":1}}])"},
      {"later key, spaces", R"({"a": 1, "__proto__" : null})", R"({"a": 1, ["__proto__"] : null})"},
      {"several", R"([{"__proto__":1},{"b":{"__proto__":2}}])", R"([{["__proto__"]:1},{"b":{["__proto__"]:2}}])"},
      {"a value in a list", R"(["__proto__",1])", R"(["__proto__",1])"},
      {"a value after a key", R"({"k":"__proto__"})", R"({"k":"__proto__"})"},
      {"inside a string", R"({"k":"{\"__proto__\":1}"})", R"({"k":"{\"__proto__\":1}"})"},
      {"a longer key", R"({"__proto__x":1})", R"({"__proto__x":1})"},
  };
  for (const auto& c : cases) {
    // The rewrite works in place, so it gets a copy and the const table keeps its input.
    std::string entry = c.entry;
    keep_proto_keys(entry);
    EXPECT_EQ(entry, c.written) << c.name;
  }
}

}  // namespace
}  // namespace kovra::platform::shell
