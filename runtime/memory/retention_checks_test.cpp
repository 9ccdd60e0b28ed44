/*
 * Tests the retention checks from small plans up to the full run that fills the store. Most cases
 * start from a plan that passes, change one thing and compare the resulting message, with "ok"
 * standing for success. Since the first failing check decides the message, each case must pass the
 * checks that run before the one it aims at. The range, text and summary rules are also called
 * directly, and the last tests run against a temporary memory store and look at the files it
 * holds.
 */
#include "runtime/memory/retention_checks.hpp"

#include <gtest/gtest.h>

#include "core/hash.hpp"
#include "runtime/memory/memory_fixture_test.hpp"
#include "runtime/memory/store.hpp"

namespace kovra::runtime::memory {
namespace {

using core::Json;
using core::sha256_label;
using testing::kProject;
using testing::MemoryHome;

using testing::error_of;

// src/lib.rs before and after "fn a" changes; "fn b" stays.
const std::string kBefore = "fn a() {}\nfn b() {}\n";
// The first function grows from 9 to 12 bytes, so the second moves from bytes 10..19 to 13..22;
// the ranges used below rest on these numbers.
const std::string kAfter = "fn a() { 1 }\nfn b() {}\n";

// Both halves of a check's input, kept together so that a case can change either the records or
// the files and leave the other side as it was.
struct Plan {
  std::vector<Retention> records;
  std::vector<PlanFileView> files;
};

// The function record that fits kBefore and kAfter: its ranges cut exactly the two texts hashed
// here, and the original is the old text because the action is an edit.
Function edit_a() {
  return Function{"fn a",
                  "edit",
                  "fn a() {}",
                  sha256_label("fn a() {}"),
                  FunctionRange{0, 9},
                  FunctionRange{0, 12},
                  sha256_label("fn a() { 1 }")};
}

// Computes both file hashes from the given texts, so they match as long as the plan's file holds
// the same texts. Without a before text the hash stays empty, which is what a created file
// requires.
Retention record_for(const std::string& path, const std::string& policy,
                     const std::optional<std::string>& before, const std::string& after) {
  Retention record;
  record.schema_version = 1;
  record.path = path;
  record.policy = policy;
  record.reason = "Make a return 1";
  if (before) record.before_file_hash = sha256_label(*before);
  record.after_file_hash = sha256_label(after);
  return record;
}

// The passing plan that the cases alter: one edited Rust file under src/ with one function.
Plan sound_plan() {
  Retention record = record_for("src/lib.rs", "FUNCTIONS", kBefore, kAfter);
  record.functions = {edit_a()};
  return Plan{{record}, {PlanFileView{"src/lib.rs", kAfter, kBefore}}};
}

// One file at `path` with the given policy and no functions.
Plan plain_plan(const std::string& path, const std::string& policy) {
  return Plan{{record_for(path, policy, std::nullopt, "new")}, {PlanFileView{path, "new", std::nullopt}}};
}

// Builds a summary with all eight texts the check asks for, each of them harmless, so that a case
// fails only through the key or path it changes.
Json summary_for(const std::string& path) {
  Json summary = {{"path", path}};
  for (const char* key :
       {"identity", "location", "relation", "history", "intent", "action", "state", "evidence"}) {
    summary[key] = std::string("safe ") + key;
  }
  return summary;
}

std::string check(const Plan& plan) { return error_of(check_retention_records(plan.records, plan.files)); }

TEST(RetentionChecks, FileSetPolicyAndPathRules) {
  // Builds a new plan for each case, so a change never carries over into the next row.
  auto changed = [](auto change) {
    Plan plan = sound_plan();
    change(plan);
    return plan;
  };
  const std::string after_message = std::string(kMsgAfterHash) + "src/lib.rs";
  const std::string before_message = std::string(kMsgBeforeHash) + "src/lib.rs";
  // Several rows depend on the order of the checks. The 2,049 copies of one function also repeat
  // an identity, but the count is tested before the functions are opened, so the count message
  // wins. The 1,024 and 1,025 byte reasons stand on either side of the text limit. The style sheet
  // is refused under FUNCTIONS for its ending and under LOG_ONLY for lying in src/, yet passes as
  // UNAVAILABLE.
  const struct {
    Plan plan;
    std::string message;
  } cases[] = {
      {sound_plan(), "ok"},
      {changed([](Plan& p) { p.records.clear(); }), std::string(kMsgFileSet)},
      {changed([](Plan& p) {
         // Two files against one record: the counts differ, so the set is refused before any path
         // is compared.
         p.files.push_back({"b.txt", "b", std::nullopt});
       }),
       std::string(kMsgFileSet)},
      {changed([](Plan& p) { p.records[0].path = "src/main.rs"; }), std::string(kMsgRetentionPath)},
      {changed([](Plan& p) { p.records[0].schema_version = 2; }), std::string(kMsgRetentionSchema)},
      {plain_plan("src/style.css", "FUNCTIONS"), std::string(kMsgPolicy)},
      {plain_plan("src/style.css", "LOG_ONLY"), std::string(kMsgPolicy)},
      {plain_plan("src/style.css", "UNAVAILABLE"), "ok"},
      {plain_plan("docs/a.rs", "FUNCTIONS"), std::string(kMsgPolicy)},
      {plain_plan("README.md", "LOG_ONLY"), "ok"},
      {plain_plan("README.md", "log_only"), std::string(kMsgPolicy)},
      {changed([](Plan& p) { p.records[0].policy = "LOG_ONLY"; }), std::string(kMsgPolicy)},
      {changed([](Plan& p) { p.records[0].policy = "UNAVAILABLE"; }), std::string(kMsgPolicy)},
      {changed([](Plan& p) { p.records[0].functions.assign(2'049, edit_a()); }),
       std::string(kMsgFunctionCount)},
      {changed([](Plan& p) { p.files[0].original.reset(); }), before_message},
      {changed([](Plan& p) { p.records[0].before_file_hash.reset(); }), before_message},
      {changed([](Plan& p) { p.files[0].content += " "; }), after_message},
      {changed([](Plan& p) { p.records[0].reason = std::string(1'024, 'r'); }), "ok"},
      {changed([](Plan& p) { p.records[0].reason = std::string(1'025, 'r'); }), std::string(kMsgReason)},
      {changed([](Plan& p) { p.records[0].reason = " \t "; }), std::string(kMsgReason)},
      {changed([](Plan& p) { p.records[0].reason = "see ```code```"; }), std::string(kMsgReason)},
      {changed([](Plan& p) { p.records[0].ai_summary = summary_for("src/lib.rs"); }), "ok"},
      {changed([](Plan& p) {
         Json summary = summary_for("src/lib.rs");
         // Seven of the eight texts remain, and a single missing one is enough to refuse the
         // summary.
         summary.erase("evidence");
         p.records[0].ai_summary = summary;
       }),
       std::string(kMsgSoftMetadata)},
      {changed([](Plan& p) { p.records[0].ai_summary = summary_for("src/other.rs"); }),
       std::string(kMsgSoftMetadata)},
      {changed([](Plan& p) { p.records[0].ai_summary = "summary"; }), std::string(kMsgSoftMetadata)},
  };
  // The row number is printed because several rows expect the same message.
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(check(cases[i].plan), cases[i].message) << i;
}

TEST(RetentionChecks, PathRule) {
  // The C1 control character U+0085 is written as a split literal because a hex escape takes in
  // every hex digit that follows, and the letter b is one. The last two rows stand on either side
  // of the 512 byte limit.
  const struct {
    std::string path;
    bool ok;
  } cases[] = {
      {"a/.gitignore", true},
      {".gitignore/a", false},
      {".env", false},
      {"a/./b", false},
      {"a//b", false},
      {"a/b/", false},
      {"a/b.", false},
      {"a /b", false},
      {"a:b", false},
      {"a\tb", false},
      {"a\xC2\x85"
       "b",
       false},
      {std::string(512, 'a'), true},
      {std::string(513, 'a'), false},
  };
  for (const auto& c : cases) {
    // Record and file get the same path, so the lookup succeeds and the path rule decides.
    // UNAVAILABLE accepts any path without functions, which lets a good path reach "ok".
    EXPECT_EQ(check(plain_plan(c.path, "UNAVAILABLE")), c.ok ? "ok" : std::string(kMsgPathUnsafe)) << c.path;
  }
}

TEST(RetentionChecks, TheSamePathInAnotherLetterCaseIsRefused) {
  Plan plan = plain_plan("Src/A.rs", "UNAVAILABLE");
  Plan second = plain_plan("src/a.rs", "UNAVAILABLE");
  // Each record finds its own file by exact path, so only the lower-cased form "src/a.rs", already
  // in the set from the first record, makes the second one fail.
  plan.records.push_back(second.records[0]);
  plan.files.push_back(second.files[0]);
  EXPECT_EQ(check(plan), kMsgPathTwice);
}

TEST(RetentionChecks, FunctionRules) {
  // Two functions deleted from a 20-byte file (ranges 0..10 and 10..20).
  const std::string before = "0123456789abcdefghij";
  // Cuts the text from the same range it records, so original and hash are right for any range.
  // The identity comes from the start offset alone, so two deletions that start at the same byte
  // share a name.
  auto deleted = [&](std::uint64_t start, std::uint64_t end) {
    const std::string text = before.substr(start, end - start);
    return Function{"f" + std::to_string(start), "delete",     text,        sha256_label(text),
                    FunctionRange{start, end},   std::nullopt, std::nullopt};
  };
  // The new content is empty, as if the whole file text were removed, and the functions carry no
  // after range.
  auto deletes = [&](std::vector<Function> functions) {
    Retention record = record_for("src/d.rs", "FUNCTIONS", before, "");
    record.functions = std::move(functions);
    return Plan{{record}, {PlanFileView{"src/d.rs", "", before}}};
  };
  auto edited = [](auto change) {
    Plan plan = sound_plan();
    change(plan.records[0].functions[0]);
    return plan;
  };
  // A created file has no before text, so any before range on it has nothing to cut from.
  auto created = [](auto change) {
    const std::string text = "fn n() {}";
    Retention record = record_for("src/n.rs", "FUNCTIONS", std::nullopt, text);
    record.functions = {Function{"fn n", "create", text, sha256_label(text), std::nullopt,
                                 FunctionRange{0, 9}, sha256_label(text)}};
    change(record.functions[0]);
    return Plan{{record}, {PlanFileView{"src/n.rs", text, std::nullopt}}};
  };
  // Ranges 0..11 and 10..20 are each cut correctly, so only the overlap check can refuse them, and
  // listing deletions in reverse order passes because that check sorts first. Deleting 0..10 twice
  // fails earlier, on the repeated identity "f0".
  const struct {
    Plan plan;
    std::string_view message;
  } cases[] = {
      {deletes({deleted(0, 10), deleted(10, 20)}), "ok"},
      {deletes({deleted(10, 20), deleted(0, 10)}), "ok"},
      {deletes({deleted(0, 11), deleted(10, 20)}), kMsgRangesOverlap},
      {deletes({deleted(0, 10), deleted(0, 10)}), kMsgFunctionIdentity},
      {created([](Function&) {}), "ok"},
      {created([](Function& f) { f.after_hash = sha256_label("other"); }), kMsgFunctionOriginal},
      {created([](Function& f) {
         // The range is in order and would be short enough for most texts; it fails because there
         // is no earlier text at all.
         f.before_range = FunctionRange{0, 2};
       }),
       kMsgRangeSource},
      {edited([](Function& f) { f.action = "modify"; }), kMsgFunctionIdentity},
      {edited([](Function& f) { f.identity = "a\nb"; }), kMsgFunctionIdentity},
      {edited([](Function& f) {
         // Start equal to end is an empty range, which is refused as an order fault.
         f.before_range = FunctionRange{3, 3};
       }),
       kMsgRangeOrder},
      {edited([](Function& f) {
         // The old text is 20 bytes long, so an end of 100 lies outside it.
         f.before_range = FunctionRange{0, 100};
       }),
       kMsgRangeSource},
      {edited([](Function& f) {
         // Inside the new text, but it cuts the tail of the first function and the head of the
         // second, so the after hash does not match.
         f.after_range = FunctionRange{10, 19};
       }),
       kMsgFunctionOriginal},
      {edited([](Function& f) {  // an "edit" of fn b that leaves its text as it was
         // Original, ranges and hashes all fit the two texts here, so the equality of the old and
         // new cut is the only thing left to refuse.
         f = Function{"fn b",
                      "edit",
                      "fn b() {}",
                      sha256_label("fn b() {}"),
                      FunctionRange{10, 19},
                      FunctionRange{13, 22},
                      sha256_label("fn b() {}")};
       }),
       kMsgFunctionOriginal},
      {edited([](Function& f) { f.original = "fn a() { 1 }"; }), kMsgFunctionOriginal},
      {edited([](Function& f) { f.original_hash = sha256_label("x"); }), kMsgFunctionOriginal},
      {edited([](Function& f) { f.after_hash.reset(); }), kMsgFunctionOriginal},
      {edited([](Function& f) { f.action = "create"; }), kMsgFunctionOriginal},
      {edited([](Function& f) {
         // With the range gone the action fits a delete, and the after hash left behind is what
         // makes it fail.
         f.action = "delete";
         f.after_range.reset();
       }),
       kMsgFunctionOriginal},  // a delete with an after_hash
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(check(cases[i].plan), cases[i].message.empty() ? "ok" : std::string(cases[i].message)) << i;
  }
}

TEST(RetentionChecks, RangesMustStandOnCharacterBoundaries) {
  const std::string text = "aกb";  // "ก" is bytes 1..4
  EXPECT_EQ(slice_function_range(text, FunctionRange{1, 4}).value(), std::optional<std::string_view>("ก"));
  EXPECT_EQ(error_of(slice_function_range(text, FunctionRange{1, 3})), kMsgRangeSource);
  // Start 2 and, in the row above, end 3 both fall inside the three-byte character.
  EXPECT_EQ(error_of(slice_function_range(text, FunctionRange{2, 4})), kMsgRangeSource);
  EXPECT_EQ(error_of(slice_function_range(std::nullopt, FunctionRange{0, 1})), kMsgRangeSource);
  // The order is tested before the text, so a reversed range gets the order message.
  EXPECT_EQ(error_of(slice_function_range(text, FunctionRange{4, 1})), kMsgRangeOrder);
  // No range is a success holding no text, even when there is no source; the outer value exists
  // and the inner one is empty.
  EXPECT_FALSE(slice_function_range(std::nullopt, std::nullopt).value());
}

TEST(MemoryText, SafeTextRules) {
  // U+3000 is the wide space, which the trim removes, so that text counts as blank. U+009F and DEL
  // show that control characters beyond the low range are refused too. "Bearer" passes because the
  // refused form includes the space after it.
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {"plain text", true},
      {std::string(1'024, 'x'), true},
      {std::string(1'025, 'x'), false},
      {"", false},
      {" \u3000 ", false},
      {"tab\there", false},
      {"c1\xC2\x9F", false},
      {"del\x7F", false},
      {"``` code", false},
      {"-----BEGIN KEY", false},
      {"Bearer abc", false},
      {"Bearer", true},
  };
  for (const auto& c : cases) EXPECT_EQ(check_memory_text(c.text), c.ok) << c.text;
}

TEST(StoredSummary, OnlySafeTextsAreReadBack) {
  auto soft = [](const Json& value) { return Json{{"metadata", {{"Identity", value}}}}; };
  EXPECT_EQ(read_stored_summary(soft("fn a"), "Identity"), "fn a");
  // Spaces alone come back unchanged, although check_memory_text would refuse them.
  EXPECT_EQ(read_stored_summary(soft("   "), "Identity"), "   ");
  for (const Json& bad : {Json("a {b}"), Json(std::string(1'025, 'x')), Json(""), Json(5), Json("`x`"),
                          Json("Bearer t"), Json("line\nbreak")}) {
    EXPECT_EQ(read_stored_summary(soft(bad), "Identity"), kSummaryUnavailable) << bad.dump();
  }
  // A missing key and a record without metadata give the same fallback text as a refused value.
  EXPECT_EQ(read_stored_summary(soft("fn a"), "Relation"), kSummaryUnavailable);
  EXPECT_EQ(read_stored_summary(Json::object(), "Identity"), kSummaryUnavailable);
}

TEST(ServerRetention, RefusesAValueThatIsNoRetentionList) {
  MemoryHome home;
  const Plan plan = sound_plan();
  // The last value is an array, but its record lacks required fields, so it fails to decode like
  // the others.
  for (const Json& value :
       {Json(nullptr), Json("text"), Json::object(), Json::array({Json{{"path", "x"}}})}) {
    EXPECT_EQ(error_of(check_server_retention(home.root(), kProject, value, plan.files, home.token())),
              kMsgRetentionMissing)
        << value.dump();
  }
  // Decoding fails before the lock and the first write, so no folder for originals appears.
  EXPECT_FALSE(home.exists("Original"));
}

TEST(ServerRetention, StoresEveryFunctionOriginalAsRustBeforeTheWrite) {
  MemoryHome home;
  const std::string before = "fn a() {}fn a() {}fn c() {}";
  const std::string after = "fn c() {}";
  Json functions = Json::array();
  for (int i = 0; i < 2; ++i) {
    // The two functions have the same text but need different identities, as a repeated one would
    // be refused. Each is 9 bytes long, giving the ranges 0..9 and 9..18.
    functions.push_back(Json{{"identity", "fn a#" + std::to_string(i)},
                             {"action", "delete"},
                             {"original", "fn a() {}"},
                             {"original_hash", sha256_label("fn a() {}")},
                             {"before_range", Json::array({9 * i, 9 * i + 9})}});
  }
  const Json retention = Json::array({Json{{"schema_version", 1},
                                           {"path", "src/lib.rs"},
                                           {"policy", "FUNCTIONS"},
                                           {"reason", "remove a"},
                                           {"before_file_hash", sha256_label(before)},
                                           {"after_file_hash", sha256_label(after)},
                                           {"functions", functions},
                                           {"uncovered_changes", true}}});
  const std::vector<PlanFileView> files = {{"src/lib.rs", after, before}};
  auto records = check_server_retention(home.root(), kProject, retention, files, home.token());
  ASSERT_TRUE(records) << records.error();
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ(records->at(0).functions.size(), 2u);
  const std::string hex = core::sha256_hex("fn a() {}");
  // Two functions with the same original text: one blob.
  EXPECT_EQ(home.files(), (std::vector<std::string>{"Original/" + kProject + "/" + hex + ".blob",
                                                    "Original/" + kProject + "/" + hex + ".meta.json",
                                                    std::string(kLockFileName)}));
  EXPECT_NE(home.read("Original/" + kProject + "/" + hex + ".meta.json").find("\"content_type\":\"RUST\""),
            std::string::npos);
}

}  // namespace
}  // namespace kovra::runtime::memory
