// The observation handling of the runtime UI decision: the finished marker, the record a run id
// names, and what of the history the service may see.
#include "app/runs/runtime_ui_decision.hpp"

#include <gtest/gtest.h>

namespace kovra::app {
namespace {

using core::Json;

// Only a direct string element equal to "finished", byte for byte, counts: other case, a trailing
// space or a nested array does not. Values that are not arrays must give false, not an error, even
// an object with a "finished" member.
TEST(RuntimeUiDecision, FinishedMarkerIsTheStringFinishedInAnArray) {
  const struct {
    Json phases;
    bool finished;
  } cases[] = {
      {Json::array({"run_running", "finished"}), true},
      {Json::array({"finished"}), true},
      {Json::array({"run_running", "run_success"}), false},
      {Json::array({"FINISHED", "finished "}), false},
      {Json::array({Json::array({"finished"})}), false},
      {Json::array(), false},
      {Json("finished"), false},
      {Json(nullptr), false},
      {Json{{"finished", true}}, false},
  };
  // The dumped phases name the failing case, since the loop reports no index.
  for (const auto& c : cases) EXPECT_EQ(has_finished_marker(c.phases), c.finished) << c.phases.dump();
}

// The records ahead of the match have no id, a numeric id, or are no object at all; the search has
// to pass over each of them without throwing.
TEST(RuntimeUiDecision, RunIdFindsTheFirstRecordWithThatTextId) {
  std::deque<Json> observations = {
      Json{{"kind", "SOURCE_CHECK"}},
      Json{{"run_id", 7}},
      Json("run-a"),
      Json{{"run_id", "run-a"}, {"n", 1}},
      Json{{"run_id", "run-a"}, {"n", 2}},
  };
  Json* found = find_observation_by_run_id(observations, "run-a");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ((*found)["n"], 1);
  // The pointer must lead into the deque itself, not to a copy, so that a mark written through it
  // stays in the stored history.
  EXPECT_EQ(found, &observations[3]);
  EXPECT_EQ(find_observation_by_run_id(observations, "RUN-A"), nullptr);
  // The second record holds the number 7; ids are not converted to text, so "7" finds nothing.
  EXPECT_EQ(find_observation_by_run_id(observations, "7"), nullptr);
}

// What stays on the desktop: a web check's message and storage, and the desktop's reading of a failed
// step's output (lines, names and paths the program printed).
TEST(RuntimeUiDecision, HistoryLeavesOutOnlyWhatStaysOnTheDesktop) {
  // Record "a" has a "message" at both levels, and only the one inside "web_check" may go; "b"
  // shows that a "web_check" that is no object passes unchanged.
  const std::deque<Json> observations = {
      Json{{"run_id", "a"},
           {"message", "kept: not a web check member"},
           {"web_check", {{"status", "FAILED"}, {"message", "ไทย local"}, {"storage", {{"k", 1}}}}}},
      Json{{"run_id", "b"}, {"web_check", "not an object"}},
      Json{{"kind", "CODE_APPLIED"}},
      Json{{"run_id", "c"},
           {"outcome", {{"status", "COMPLETED"}, {"exitCode", 1}}},
           {"arguments_wanted", {{"sign", "usage: wc /home/u/private.txt"}}},
           {"jar_error_classes", {{{"name", "greet"}, {"jar", "lib/greet.jar"}}}},
           {"missing_java_libraries", {{{"package", "junit.framework"}}}},
           {"modules_under_src", {{{"module", "tomli"}, {"package", "src/tomli"}}}},
           {"tests_not_run", {{"kind", "none_found"}}},
           {"unsent_error_sources", {{{"path", "src/a.cpp"}, {"reason", "not_utf8"}}}}},
  };
  const Json history = observation_history_for_service(observations);
  // Members are dumped sorted by name, so "message" precedes "run_id" here although it was written
  // after it. Record "c" shrinks to its outcome and id.
  EXPECT_EQ(history.dump(),
            R"([{"message":"kept: not a web check member","run_id":"a","web_check":{"status":"FAILED"}},)"
            R"({"run_id":"b","web_check":"not an object"},{"kind":"CODE_APPLIED"},)"
            R"({"outcome":{"exitCode":1,"status":"COMPLETED"},"run_id":"c"}])");
  // The stored records keep what the copy lost, as the desktop still reads it.
  EXPECT_TRUE(observations[0]["web_check"].contains("storage"));
  EXPECT_TRUE(observations[3].contains("arguments_wanted"));
  // No history gives an empty array, not null.
  EXPECT_EQ(observation_history_for_service({}), Json::array());
}

}  // namespace
}  // namespace kovra::app
