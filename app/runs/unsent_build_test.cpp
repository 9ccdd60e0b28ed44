// The service's word on built steps, held to the sources it was never sent: a service that does not
// read the runs' unsent-source hashes still never gets a Build of other sources called current.
#include "app/runs/unsent_build.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kovra::app {
namespace {

using core::Json;

// The cases need these two strings only to differ from each other and from the hash of no source.
constexpr const char* kOld = "sha256:old";
constexpr const char* kNow = "sha256:now";

// A single step's observation that began on `before` and ended on `after` (null: not named).
Json single(const char* action, const char* status, int exit_code, Json before, Json after) {
  // The id is made of action and status alone, so the two completed Builds in the failed Build
  // case below share "build-COMPLETED". Rows therefore tell runs apart by their place in the
  // history array, where the last entry is the latest.
  return {{"run_id", std::string(action) + "-" + status},
          {"action", action},
          {"pipeline", false},
          {"install_dependencies", false},
          {"phases", Json::array({"confirm", "running", "finished"})},
          {"outcome", {{"status", status}, {"exitCode", exit_code}}},
          {std::string(kBeforeUnsentSourcesHash), std::move(before)},
          {std::string(kAfterUnsentSourcesHash), std::move(after)}};
}

// Stands for a sequence whose sources held still: one hash serves as both before and after.
// Callers pass only the step phases, since "finished" is added here.
Json pipeline(Json phases, const char* unsent) {
  phases.push_back("finished");
  return {{"run_id", "pipeline"},
          {"action", "run"},
          {"pipeline", true},
          {"install_dependencies", false},
          {"phases", std::move(phases)},
          {"outcome", {{"status", "COMPLETED"}, {"exitCode", 0}}},
          {std::string(kBeforeUnsentSourcesHash), unsent},
          {std::string(kAfterUnsentSourcesHash), unsent}};
}

// The message is a member the hold must not touch; because the test compares whole objects, a
// change to it would fail the row.
Json decision(bool built, const char* build, const char* test, const char* run) {
  return {{"built", built},
          {"message", "พร้อม Build/Test/Run ของโปรเจกต์ C++"},
          {"steps", {{"build", build}, {"test", test}, {"run", run}}}};
}

// Each row gives a history, what the service said and what must be left after the hold. Several
// rows let the service claim more than the history supports.
TEST(UnsentBuild, AStepStandsOnlyWhereItsLatestRunTookTheseSources) {
  const Json build_then_run =
      Json::array({single("build", "COMPLETED", 0, kOld, kOld), single("run", "COMPLETED", 0, kOld, kOld)});
  // Computed rather than spelled out, so the rows about no held source follow whatever form the
  // hash takes.
  const std::string none = unsent_sources_hash(nullptr);
  struct Case {
    const char* label;
    Json history;
    Json said;
    Json held;
    // Rows that leave this out are judged against kNow; the last two pass the hash of no source
    // instead.
    std::string now = kNow;
  };
  // In the row where a source changed while the Build ran, the run began on kOld and ended on
  // kNow. Its end matches the sources on disk but its beginning does not, so "build" drops from
  // "success" to "idle" and "built" turns false. The failed Build row shows that the two answers
  // rest on different runs: "build" keeps the "error" of the latest Build, while "built" looks
  // back to the last Build that passed, which took kOld.
  const std::vector<Case> cases = {
      {"built and run on these sources: the service's word stands",
       Json::array({single("build", "COMPLETED", 0, kNow, kNow), single("run", "COMPLETED", 0, kNow, kNow)}),
       decision(true, "success", "idle", "success"), decision(true, "success", "idle", "success")},
      {"a source changed since the Build and the Run", build_then_run,
       decision(true, "success", "idle", "success"), decision(false, "idle", "idle", "idle")},
      {"a Run alone on the changed sources started what the older Build made",
       Json::array({single("build", "COMPLETED", 0, kOld, kOld), single("run", "COMPLETED", 0, kNow, kNow)}),
       decision(true, "success", "idle", "success"), decision(false, "idle", "idle", "success")},
      {"a pipeline that built these sources after an older Build",
       Json::array(
           {single("build", "COMPLETED", 0, kOld, kOld),
            pipeline(Json::array({"build_running", "build_success", "run_running", "run_success"}), kNow)}),
       decision(true, "success", "idle", "success"), decision(true, "success", "idle", "success")},
      {"a source changed while the Build ran", Json::array({single("build", "COMPLETED", 0, kOld, kNow)}),
       decision(true, "success", "idle", "idle"), decision(false, "idle", "idle", "idle")},
      {"a failed Build of these sources after a Build of the older ones",
       Json::array(
           {single("build", "COMPLETED", 0, kOld, kOld), single("build", "COMPLETED", 1, kNow, kNow)}),
       decision(true, "error", "idle", "idle"), decision(false, "error", "idle", "idle")},
      {"a failure on older sources stays the service's to tell", build_then_run,
       decision(true, "success", "error", "idle"), decision(false, "idle", "error", "idle")},
      {"a record that does not name the sources vouches for nothing",
       Json::array({single("build", "COMPLETED", 0, nullptr, nullptr)}),
       decision(true, "success", "idle", "idle"), decision(false, "idle", "idle", "idle")},
      {"no run at all", Json::array(), decision(true, "success", "success", "success"),
       decision(false, "idle", "idle", "idle")},
      {"the only source held back was deleted since the Build",
       Json::array({single("build", "COMPLETED", 0, kOld, kOld)}), decision(true, "success", "idle", "idle"),
       decision(false, "idle", "idle", "idle"), none},
      // The catalogue the service was sent then tells everything about the sources.
      {"no source held back now or by any run", Json::array(), decision(true, "success", "idle", "success"),
       decision(true, "success", "idle", "success"), none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Json held = c.said;
    hold_to_unsent_sources(held, c.history, c.now);
    EXPECT_EQ(held, c.held) << held.dump();
  }
}

// The steps an observation carried out. A step the desktop refused before its program started (who
// else may change what its tools reach, the files changed after the step before it) was not carried
// out: its refusal is no result of its code, and the service must not read it as a failed step.
TEST(UnsentBuild, AStepRefusedBeforeItsProgramStartedCarriedOutNothing) {
  // Carries the same status and null exit code as `failed` but no timing or byte counts. Two rows
  // below use this very outcome and differ only in phases: ["confirm"] gives no step, ["confirm",
  // "running"] gives {"test": "error"}.
  const Json message = {{"status", "FAILED"}, {"exitCode", nullptr}};
  const Json failed = {{"status", "FAILED"}, {"exitCode", nullptr}, {"elapsedMs", 40},
                       {"stdoutBytes", 0},   {"stderrBytes", 0},    {"encodingReplacements", 0}};
  const auto one = [](const char* action, Json phases, Json outcome) {
    return Json{{"run_id", "r"},
                {"action", action},
                {"pipeline", false},
                {"install_dependencies", false},
                {"phases", std::move(phases)},
                {"outcome", std::move(outcome)}};
  };
  // The overall outcome is FAILED in every sequence, even where the Build passed, so the expected
  // states can come only from the phases.
  const auto sequence = [](Json phases) {
    return Json{{"run_id", "r"},
                {"action", "run"},
                {"pipeline", true},
                {"install_dependencies", false},
                {"phases", std::move(phases)},
                {"outcome", {{"status", "FAILED"}}}};
  };
  struct Case {
    const char* label;
    Json observation;
    Json states;
  };
  // Take the Test refused after its Build passed: "running" follows "build_running", so
  // "build_success" counts, but no "running" comes between "test_running" and "test_error", so the
  // Test is left out and the result is {"build": "success"}. The earlier "running" belongs to the
  // Build and must not be credited to the Test.
  const std::vector<Case> cases = {
      {"a Test refused at its start, after the question", one("test", Json::array({"confirm"}), message),
       Json::object()},
      {"a Test whose program started and whose runner then failed",
       one("test", Json::array({"confirm", "running"}), message),
       {{"test", "error"}}},
      {"a Run whose page failed its check",
       one("run", Json::array({"confirm", "running", "finished"}), failed),
       {{"run", "error"}}},
      {"a sequence whose Build was refused at its start",
       sequence(Json::array({"build_running", "build_error", "finished"})), Json::object()},
      {"a sequence whose Test was refused at its start after its Build passed",
       sequence(Json::array(
           {"build_running", "running", "build_success", "test_running", "test_error", "finished"})),
       {{"build", "success"}}},
      {"a sequence whose Test was refused before it was announced",
       sequence(Json::array({"build_running", "running", "build_success", "test_error", "finished"})),
       {{"build", "success"}}},
      {"a sequence whose Build ran and failed",
       sequence(Json::array({"build_running", "running", "build_error", "finished"})),
       {{"build", "error"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(run_step_states(c.observation), c.states);
  }
}

// What the facts describe as not sent, and nothing else, makes the hash; facts that describe none
// hash as a project without such sources does after a run.
TEST(UnsentBuild, TheHashTakesTheSourcesTheFactsDescribeAsNotSent) {
  // The "sent": false here is what puts this source in the hash; the entry for main.cpp has no
  // such member and counts as sent.
  const Json large = {{"content_hash", "sha256:1"}, {"path", "src/big_table.cpp"}, {"sent", false},
                      {"entries", Json::array()},   {"language", "cpp"},           {"syntax_valid", false}};
  const Json sent = {{"content_hash", "sha256:2"},
                     {"path", "src/main.cpp"},
                     {"entries", Json::array({"main"})},
                     {"language", "cpp"},
                     {"syntax_valid", true}};
  Json edited = large;
  // Only the content hash changes while the path stays, so the inequality below shows that an edit
  // of a held source moves the hash.
  edited["content_hash"] = "sha256:3";
  const Json facts = {{"files", Json::array({large, sent})}};
  EXPECT_EQ(unsent_sources_hash(facts), unsent_sources_hash({{"files", Json::array({large})}}));
  EXPECT_NE(unsent_sources_hash(facts), unsent_sources_hash({{"files", Json::array({edited, sent})}}));
  EXPECT_NE(unsent_sources_hash(facts), unsent_sources_hash(nullptr));
  // A project whose sources were all sent must hash like null facts, otherwise its history would
  // appear to name a held source and the service's decision would no longer be left alone.
  EXPECT_EQ(unsent_sources_hash(nullptr), unsent_sources_hash({{"files", Json::array({sent})}}));
}

}  // namespace
}  // namespace kovra::app
