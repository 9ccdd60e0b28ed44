/*
 * Runs the policy check and both record operations, and judges them by the files they leave in a
 * MemoryHome and by the note read back from disk. Each test that records first calls
 * advance_input_turn, because a turn number the counter has not reached is refused. result_of
 * supplies a result that passes the policy for its answer, and tests then change one part of it or
 * of the arguments to reach a particular outcome. The failed turn uses a plain result without a
 * policy.
 */
#include "runtime/memory/turn_records.hpp"

#include <gtest/gtest.h>

#include "core/hash.hpp"
#include "core/ids.hpp"
#include "core/utf8.hpp"
#include "runtime/memory/memory_fixture_test.hpp"
#include "runtime/memory/short_note.hpp"

namespace kovra::runtime::memory {
namespace {

using core::Json;
using testing::kProject;
using testing::MemoryHome;

using testing::error_of;

// The hash is taken from the same answer, so the policy matches until a test changes either of
// them. The issue is a Json value and not a string, which lets a test pass a number in its place.
Json result_of(const std::string& answer, bool retain = true, const Json& issue = "issue-1") {
  return Json{{"answer", answer},
              {"server_error", nullptr},
              {"issue_id", issue},
              {"request_id", "srv-1"},
              {"turn_usage", {{"tokens", 12}}},
              {"desktop_memory_policy",
               {{"authority", "SERVER_DESKTOP_MEMORY"},
                {"record_completed", true},
                {"state", "PROPOSED"},
                {"retain_output", retain},
                {"answer_hash", core::sha256_label(answer)},
                {"project_id", kProject}}}};
}

const Json kIntent = {{"intent_class", "COMMAND"}, {"action", "edit"}};

// The guard stays alive until the note has been read and is released on return, so a later record
// call finds the store lock free. A note that cannot be read makes value() throw, which fails the
// test at once.
Note turn_note_on_disk(const MemoryHome& home) {
  auto guard = lock_memory_root(home.root(), home.token());
  return read_short_note(*guard, kProject).value();
}

TEST(MemoryPolicy, TrueOnlyForACompleteBoundPolicy) {
  // Each case starts from a fresh result, so a change made for one cannot reach another.
  auto with = [](auto change) {
    Json result = result_of("answer");
    change(result);
    return result;
  };
  // The written return type matters: without it the lambda would return a copy and the edits below
  // would miss the result.
  auto policy = [](Json& r) -> Json& { return r["desktop_memory_policy"]; };
  // An absent server_error counts as no error, but false counts as one, so the check is for null
  // and not for truth. In the same way record_completed must be a real boolean, and the text
  // "true" fails.
  const struct {
    Json result;
    bool ok;
  } cases[] = {
      {result_of("answer"), true},
      {with([](Json& r) { r.erase("server_error"); }), true},
      {with([](Json& r) { r["server_error"] = "boom"; }), false},
      {with([](Json& r) { r["server_error"] = false; }), false},
      {with([](Json& r) {
         r["desktop_plan_error"] = {{"code", 1}};
       }),
       false},
      {with([](Json& r) { r.erase("desktop_memory_policy"); }), false},
      {with([&](Json& r) { policy(r)["authority"] = "SERVER"; }), false},
      {with([&](Json& r) { policy(r)["record_completed"] = "true"; }), false},
      {with([&](Json& r) { policy(r)["state"] = "APPLIED"; }), false},
      {with([&](Json& r) { policy(r)["state"] = "ANSWERED"; }), true},
      {with([&](Json& r) { policy(r).erase("retain_output"); }), false},
      {with([&](Json& r) { policy(r)["retain_output"] = 1; }), false},
      {with([&](Json& r) {
         // The same digest in capital letters is refused, since the hash is compared as text.
         std::string upper = core::sha256_hex("answer");
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         policy(r)["answer_hash"] = "sha256:" + upper;
       }),
       false},
      {with([](Json& r) { r["answer"] = 5; }), false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(check_memory_policy(cases[i].result), cases[i].ok) << i;
}

TEST(MemoryTurn, RecordsOriginalsResultAndASortedEntry) {
  MemoryHome home;
  // Three advances bring the counter to 3, which makes both turn 3 and the older turn 2
  // acceptable.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(advance_input_turn(home.root(), kProject, home.token()));
  // Turn 3 is recorded before turn 2: the note keeps its entries in turn order.
  ASSERT_TRUE(record_memory_turn(home.root(), kProject, 3, "third", kIntent, result_of("ans3", false, 5),
                                 "req-3", home.token()));
  auto recorded = record_memory_turn(home.root(), kProject, 2, "second", kIntent, result_of("ans2"), "req-2",
                                     home.token());
  ASSERT_TRUE(recorded) << recorded.error();

  const Note note = turn_note_on_disk(home);
  ASSERT_EQ(note.entries.size(), 2u);
  const Entry& second = note.entries[0];
  EXPECT_EQ(second.turn, 2u);
  EXPECT_EQ(second.intent_class, "COMMAND");
  EXPECT_EQ(second.action, "edit");
  EXPECT_EQ(second.state, "PROPOSED");
  EXPECT_EQ(second.input_hash, core::sha256_label("second"));
  EXPECT_EQ(second.output_hash, core::sha256_label("ans2"));
  EXPECT_EQ(second.issue_id, "issue-1");
  EXPECT_FALSE(second.reference_name);
  EXPECT_TRUE(second.applied_routes.empty());
  // The parts are 24, 36 and 8 bytes, 68 in all; 36 is the length of a UUID as text. The assert
  // stops the test before substr(24, 36) below could throw on a much shorter seed.
  ASSERT_EQ(second.seed.size(),
            std::string("[[[Command]second]route:").size() + 36 + std::string("|turn:2]").size());
  EXPECT_TRUE(second.seed.starts_with("[[[Command]second]route:"));
  EXPECT_TRUE(core::is_uuid(second.seed.substr(24, 36)));
  EXPECT_TRUE(second.seed.ends_with("|turn:2]"));
  // retain_output false keeps no answer; an issue id that is no text is left out.
  EXPECT_EQ(note.entries[1].turn, 3u);
  EXPECT_FALSE(note.entries[1].output_hash);
  EXPECT_FALSE(note.entries[1].issue_id);
  EXPECT_FALSE(home.exists("Original/" + kProject + "/" + core::sha256_hex("ans3") + ".blob"));

  const std::string text = home.read("Result/" + kProject + "/req-2.json");
  Json record = core::parse_json(text).value();
  // Writing the parsed record again gives the same bytes, so the file holds canonical JSON with
  // nothing around it.
  EXPECT_EQ(core::canonical(record), text);
  const std::int64_t saved = record["saved_at_ms"].get<std::int64_t>();
  EXPECT_GT(saved, 0);
  // The time differs from run to run, so it is checked for being positive and removed before the
  // whole record is compared.
  record.erase("saved_at_ms");
  // Comparing the whole object also catches extra fields. desktop_health, repair_usage and
  // soft_bread are absent from the result and are stored as null.
  EXPECT_EQ(record, (Json{{"answer", "ans2"},
                          {"answer_sha256", core::sha256_label("ans2")},
                          {"client_request_id", "req-2"},
                          {"desktop_health", nullptr},
                          {"issue_id", "issue-1"},
                          {"project_id", kProject},
                          {"raw_intent", "second"},
                          {"repair_usage", nullptr},
                          {"schema", "kovra-local-result-v1"},
                          {"server_request_id", "srv-1"},
                          {"soft_bread", nullptr},
                          {"status", "RECEIVED_NOT_APPLIED"},
                          {"turn_usage", {{"tokens", 12}}}}));
}

TEST(MemoryTurn, SeedKeepsTheFirst120CharactersWhole) {
  MemoryHome home;
  ASSERT_TRUE(advance_input_turn(home.root(), kProject, home.token()));
  // 130 characters of three bytes make 390 bytes. The seed keeps 120 of them, 360 bytes; a limit
  // counted in bytes would stop after 40 characters.
  std::string input;
  for (int i = 0; i < 130; ++i) input += "ก";  // three bytes each
  ASSERT_TRUE(record_memory_turn(home.root(), kProject, 1, input, Json{{"intent_class", "GENERAL"}},
                                 result_of("a"), "req-1", home.token()));
  const Entry entry = turn_note_on_disk(home).entries.at(0);
  EXPECT_TRUE(entry.seed.starts_with("[[[Say]" + input.substr(0, 360) + "]route:")) << entry.seed;
  EXPECT_EQ(entry.action, "");  // no action text in the intent
}

TEST(MemoryTurn, RefusalsBeforeAnythingIsWritten) {
  auto with_policy = [](auto change) {
    Json result = result_of("answer");
    change(result["desktop_memory_policy"]);
    return result;
  };
  // The blank answer gets past the policy because result_of hashes it too, so the answer check is
  // what refuses it; U+3000 counts as blank there. With one advance, turn 1 is the valid number: 0
  // lies below it and 2 beyond it.
  const struct {
    std::uint64_t turn;
    std::string request_id;
    Json intent;
    Json result;
    std::string_view message;
  } cases[] = {
      {1, "req 1", kIntent, result_of("answer"), kMsgNamespace},
      {1, "req-1", kIntent, with_policy([](Json& p) { p["record_completed"] = false; }), kMsgPolicyFailed},
      {1, "req-1", kIntent, result_of(" \n\t\u3000"), kMsgAnswerMissing},
      {1, "req-1", Json::object(), result_of("answer"), kMsgIntentMissing},
      {1, "req-1", Json{{"intent_class", "AMBIGUOUS"}}, result_of("answer"), kMsgIntentUnsupported},
      {1, "req-1", kIntent, with_policy([](Json& p) { p["project_id"] = "project-other"; }),
       kMsgPolicyProject},
      {1, "req-1", kIntent, with_policy([](Json& p) { p.erase("project_id"); }), kMsgPolicyProject},
      {0, "req-1", kIntent, result_of("answer"), kMsgTurnMismatch},
      {2, "req-1", kIntent, result_of("answer"), kMsgTurnMismatch},
  };
  for (const auto& c : cases) {
    MemoryHome home;
    ASSERT_TRUE(advance_input_turn(home.root(), kProject, home.token()));
    const std::string before = home.read("ShortNote/" + kProject + "/note.json");
    EXPECT_EQ(error_of(record_memory_turn(home.root(), kProject, c.turn, "input", c.intent, c.result,
                                          c.request_id, home.token())),
              c.message);
    EXPECT_EQ(home.read("ShortNote/" + kProject + "/note.json"), before);
    EXPECT_FALSE(home.exists("Result")) << c.message;
  }
}

TEST(MemoryTurn, AReplayOfTheSameTurnWritesNothingAndAnotherInputIsRefused) {
  MemoryHome home;
  ASSERT_TRUE(advance_input_turn(home.root(), kProject, home.token()));
  ASSERT_TRUE(
      record_memory_turn(home.root(), kProject, 1, "input", kIntent, result_of("a"), "req-1", home.token()));
  const auto files = home.files();
  const std::string note = home.read("ShortNote/" + kProject + "/note.json");
  // The new request id makes the check stronger: had the replay written a Result record,
  // req-2.json would show up in the file list.
  EXPECT_TRUE(
      record_memory_turn(home.root(), kProject, 1, "input", kIntent, result_of("a"), "req-2", home.token()));
  EXPECT_EQ(home.files(), files);
  EXPECT_EQ(home.read("ShortNote/" + kProject + "/note.json"), note);
  EXPECT_EQ(error_of(record_memory_turn(home.root(), kProject, 1, "other", kIntent, result_of("a"), "req-3",
                                        home.token())),
            kMsgReplayMismatch);
  EXPECT_EQ(error_of(record_memory_turn(home.root(), kProject, 1, "input", kIntent,
                                        result_of("a", true, "issue-2"), "req-3", home.token())),
            kMsgReplayMismatch);
}

TEST(FailedTurn, KeepsTheResultAndLeavesTheShortNoteAlone) {
  MemoryHome home;
  ASSERT_TRUE(advance_input_turn(home.root(), kProject, home.token()));
  const std::string note = home.read("ShortNote/" + kProject + "/note.json");
  Json result = {{"answer", "partial"}, {"server_error", {{"code", "X"}}}, {"turn_usage", 3}};
  // The counter stands at 1, so turn 2 is refused. A record left by this call would hold
  // input_turn 2 and clash with the next call, which uses the same request id.
  EXPECT_EQ(error_of(record_failed_turn(home.root(), kProject, 2, "input", result, "req-1", home.token())),
            kMsgFailedTurnMismatch);
  ASSERT_TRUE(record_failed_turn(home.root(), kProject, 1, "input", result, "req-1", home.token()));
  EXPECT_EQ(home.read("ShortNote/" + kProject + "/note.json"), note);
  // The bytes can be compared directly because this record holds no time. The server error is kept
  // whole, and the absent desktop_plan_error becomes null.
  EXPECT_EQ(home.read("Result/" + kProject + "/req-1.json"),
            core::canonical(Json{{"answer", "partial"},
                                 {"client_request_id", "req-1"},
                                 {"desktop_health", nullptr},
                                 {"desktop_plan_error", nullptr},
                                 {"input_turn", 1},
                                 {"project_id", kProject},
                                 {"raw_intent", "input"},
                                 {"repair_usage", nullptr},
                                 {"schema", "kovra-local-result-v1"},
                                 {"server_error", {{"code", "X"}}},
                                 {"status", "FAILED_OR_INCOMPLETE_NO_SUCCESSFUL_MEMORY"},
                                 {"turn_usage", 3}}));
  // The Result record of a request id is written once.
  result["answer"] = "other";
  EXPECT_EQ(error_of(record_failed_turn(home.root(), kProject, 1, "input", result, "req-1", home.token())),
            kMsgImmutableMismatch);
}

}  // namespace
}  // namespace kovra::runtime::memory
