/*
 * Tests how the plan's JSON becomes retention records, and how a range is written as text. Two
 * helpers build a record that decodes, and the table changes one part at a time and asks only
 * whether decoding succeeds. A second test looks at the decoded values themselves.
 */
#include "runtime/memory/retention.hpp"

#include <gtest/gtest.h>

namespace kovra::runtime::memory {
namespace {

using core::Json;

// Has a before range, an explicit null after range and no after hash at all, so both ways of
// leaving out an optional field are covered.
Json function_object() {
  return Json::parse(R"({"identity":"fn a","action":"edit","original":"x","original_hash":"h",
                         "before_range":[3,9],"after_range":null})");
}

// The functions are a parameter so that a case can pass an empty list, a changed function or one
// in array form.
Json retention_object(const Json& functions = Json::array({function_object()})) {
  Json record = Json::parse(R"({"schema_version":1,"path":"src/lib.rs","policy":"FUNCTIONS","reason":"r",
                                "after_file_hash":"h","uncovered_changes":false})");
  record["functions"] = functions;
  return record;
}

TEST(RetentionDecode, TableOfForms) {
  auto with = [](auto change) {
    Json record = retention_object();
    change(record);
    return Json::array({record});
  };
  auto with_function = [](auto change) {
    Json function = function_object();
    change(function);
    return Json::array({retention_object(Json::array({function}))});
  };
  // Decoding judges form and not meaning, so schema version 2 passes here although the checks
  // refuse it later. 4294967296 is one more than a 32-bit unsigned number can hold, and 1.0 is
  // refused because it is not written as an integer. In array form every position must be filled:
  // a record takes ten items, with null for an absent optional, and nine are refused. An object
  // record may hold functions in array form.
  const struct {
    Json items;
    bool ok;
  } cases[] = {
      {Json::array({retention_object()}), true},
      {Json::array(), true},
      {with([](Json& r) { r["extra"] = 1; }), false},
      {with([](Json& r) { r.erase("functions"); }), false},
      {with([](Json& r) { r["functions"] = Json::array(); }), true},
      {with([](Json& r) { r["schema_version"] = 1.0; }), false},
      {with([](Json& r) { r["schema_version"] = 2; }), true},
      {with([](Json& r) { r["schema_version"] = 4294967296ull; }), false},
      {with([](Json& r) { r["schema_version"] = -1; }), false},
      {with([](Json& r) { r["uncovered_changes"] = "false"; }), false},
      {with([](Json& r) { r["uncovered_changes"] = 0; }), false},
      {with([](Json& r) { r["path"] = nullptr; }), false},
      {with([](Json& r) { r["before_file_hash"] = nullptr; }), true},
      {with([](Json& r) { r["warning"] = 5; }), false},
      {with([](Json& r) { r["warning"] = ""; }), true},
      {with([](Json& r) { r["ai_summary"] = "text"; }), true},
      {with([](Json& r) { r["ai_summary"] = nullptr; }), true},
      {with_function([](Json& f) { f["befor_range"] = f["before_range"]; }), false},
      {with_function([](Json& f) { f["before_range"] = Json::array({3}); }), false},
      {with_function([](Json& f) {
         // A range is exactly two numbers, so three are refused just as one is.
         f["before_range"] = Json::array({3, 9, 12});
       }),
       false},
      {with_function([](Json& f) {
         // Offsets are unsigned, so a negative start does not decode.
         f["before_range"] = Json::array({-1, 9});
       }),
       false},
      {with_function([](Json& f) {
         f["before_range"] = Json::array({3.0, 9});
       }),
       false},
      {with_function([](Json& f) { f["before_range"] = "[3,9]"; }), false},
      {with_function([](Json& f) { f.erase("before_range"); }), true},
      {with_function([](Json& f) { f.erase("original_hash"); }), false},
      {with_function([](Json& f) { f["after_hash"] = 1; }), false},
      {Json::array(
           {Json::array({1, "p", "LOG_ONLY", "r", nullptr, "h", Json::array(), true, nullptr, nullptr})}),
       true},
      {Json::array({Json::array({1, "p", "LOG_ONLY", "r", nullptr, "h", Json::array(), true, nullptr})}),
       false},
      {Json::array({retention_object(
           Json::array({Json::array({"f", "create", "o", "h", nullptr, Json::array({0, 1}), "h"})}))}),
       true},
      {Json::array({"record"}), false},
      {Json::object(), false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Prints the row number and the JSON, since the result alone is a bare true or false.
    EXPECT_EQ(decode_retention_plan(cases[i].items).has_value(), cases[i].ok)
        << i << " " << cases[i].items.dump();
  }
}

TEST(RetentionDecode, KeepsTheValues) {
  Json record = retention_object();
  record["ai_summary"] = {{"path", "src/lib.rs"}};
  record["before_file_hash"] = "b";
  auto decoded = decode_retention_plan(Json::array({record}));
  // Must stop the test on failure, because the lines below read the first record.
  ASSERT_TRUE(decoded && decoded->size() == 1);
  const Retention& r = decoded->front();
  EXPECT_EQ(r.before_file_hash, "b");
  EXPECT_EQ(*r.ai_summary, (Json{{"path", "src/lib.rs"}}));
  ASSERT_EQ(r.functions.size(), 1u);
  EXPECT_EQ(r.functions[0].before_range, (FunctionRange{3, 9}));
  // The null range and the missing hash both end up as empty optionals.
  EXPECT_FALSE(r.functions[0].after_range);
  EXPECT_FALSE(r.functions[0].after_hash);
}

TEST(RangeText, CompactOrNull) {
  EXPECT_EQ(range_text(FunctionRange{0, 120}), "[0,120]");
  EXPECT_EQ(range_text(std::nullopt), "null");
}

}  // namespace
}  // namespace kovra::runtime::memory
