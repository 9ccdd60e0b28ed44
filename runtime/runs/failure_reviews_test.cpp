/*
 * Runs emit_failure_reviews against real project folders on disk and compares the messages it
 * hands to the emitter. FailedRun supplies the folder, the opened project, a captured traceback
 * and an emitter that stores messages instead of sending them. The tests then vary one input at a
 * time: the run's status, the decision record, the files in the folder or the captured text. A
 * test that adds files opens the project again before emitting.
 */
#include "runtime/runs/failure_reviews.hpp"

#include <gtest/gtest.h>

#include "runtime/python/python_failure_review.hpp"
#include "runtime/scan/project_fixture_test.hpp"

namespace kovra::runtime::runs {
namespace {

using core::Json;
using process::RunResult;
using process::RunStatus;

// A Python project whose test raised, the capture of that run, and the page's messages.
struct FailedRun {
  fixture::Folder folder;
  std::optional<ProjectSpace> project;
  FailureCapture capture;
  std::vector<Json> messages;
  // The callback holds `this`, so a FailedRun must stay where it was built: a copy or move would
  // still write to the old object's messages.
  RunOutputEmitter emitter{"run-1", [this](const Json& message) {
                             messages.push_back(message);
                             return true;
                           }};

  FailedRun() {
    folder.write("calc.py", "def add(a, b):\n    return a + c\n");
    project = *open_project_root(folder.path());
    capture_failure_output(capture, "stderr",
                           "Traceback (most recent call last):\n  File \"" + folder.path() +
                               "/calc.py\", line 2, in add\n    return a + c\n"
                               "NameError: name 'c' is not defined\n");
  }

  // Checks the kind and stream of each message on the way, so tests that go through here need to
  // compare the text only.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const Json& m : messages) {
      EXPECT_EQ(m["kind"], "output");
      EXPECT_EQ(m["stream"], "stderr");
      out.push_back(m["text"]);
    }
    return out;
  }
};

RunResult ended(RunStatus status, std::optional<std::int32_t> exit_code) {
  return RunResult{status, exit_code, 0, 0, 0, 0};
}

TEST(FailureReviews, OnlyAFailedRunIsReviewed) {
  struct Case {
    const char* name;
    RunResult result;
    bool reviewed;
  };
  // Stopped and OutputLimit carry exit code 1 on purpose: a nonzero code counts only together with
  // Completed.
  const Case cases[] = {
      {"completed with exit code 1", ended(RunStatus::Completed, 1), true},
      {"completed without an exit code", ended(RunStatus::Completed, std::nullopt), true},
      {"failed", ended(RunStatus::Failed, std::nullopt), true},
      {"completed cleanly", ended(RunStatus::Completed, 0), false},
      {"stopped", ended(RunStatus::Stopped, 1), false},
      {"cancelled", ended(RunStatus::Cancelled, std::nullopt), false},
      {"timed out", ended(RunStatus::Timeout, std::nullopt), false},
      {"output limit", ended(RunStatus::OutputLimit, 1), false},
      {"process error", ended(RunStatus::ProcessError, std::nullopt), false},
      {"pipe error", ended(RunStatus::PipeError, std::nullopt), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case keeps the message count from carrying over. Its folder has no
    // front end and the decision is empty, so the one expected message is the Python review.
    FailedRun run;
    emit_failure_reviews(*run.project, Json::object(), c.result, run.capture, run.emitter);
    EXPECT_EQ(run.messages.size(), c.reviewed ? 1u : 0u);
  }
}

TEST(FailureReviews, ThePythonReviewFollowsItsHeadingAsCompactJson) {
  FailedRun run;
  emit_failure_reviews(*run.project, Json{{"install_dependencies", false}}, ended(RunStatus::Completed, 1),
                       run.capture, run.emitter);
  // The expected text comes from calling the review directly with truncated = false, which matches
  // because the short traceback is captured whole.
  const auto review = review_python_failure(*run.project, run.capture.text, false);
  ASSERT_TRUE(review.has_value() && review->has_value());
  const std::string expected = "\n" + std::string(kPythonReviewHeading) + core::canonical(**review) + "\n";
  EXPECT_EQ(run.texts(), std::vector<std::string>{expected});
  // Checks the content apart from that call: the undefined name is reported, with no space after
  // the colon, as compact JSON has it.
  EXPECT_NE(expected.find(R"("identifier":"c")"), std::string::npos);
}

TEST(FailureReviews, ADependencyInstallationSendsNoPythonReviewButTheFrontEnds) {
  FailedRun run;
  run.folder.write("web/package.json", R"({"name":"web","scripts":{"build":"vite build"}})");
  // Opened again because the constructor opened the project before web/package.json existed.
  run.project = *open_project_root(run.folder.path());
  emit_failure_reviews(*run.project, Json{{"install_dependencies", true}},
                       ended(RunStatus::Failed, std::nullopt), run.capture, run.emitter);
  const auto texts = run.texts();
  // The capture still holds the traceback, so a single message shows that install_dependencies
  // held the Python review back.
  ASSERT_EQ(texts.size(), 1u);
  const std::string prefix = "\n" + std::string(kFrontendStatusHeading);
  ASSERT_TRUE(texts[0].starts_with(prefix)) << texts[0];
  ASSERT_TRUE(texts[0].ends_with("\n"));
  // The rest of the text includes the closing line feed, which the JSON parser accepts as
  // whitespace.
  const Json status = Json::parse(texts[0].substr(prefix.size()));
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0]["manifest"], "web/package.json");
}

TEST(FailureReviews, ANodeManifestAddsTheTypeScriptReviewOrTheIncompleteNotice) {
  FailedRun run;
  run.folder.write("web/package.json", R"({"name":"web","devDependencies":{"typescript":"5.4.5"}})");
  run.folder.write("web/src/main.ts", "const n: number = 'x';\n");
  run.project = *open_project_root(run.folder.path());
  FailureCapture tsc;
  // The path is relative to web/, the folder of the manifest, not to the project root. This
  // capture replaces the fixture's traceback, so no Python review joins the messages counted
  // below.
  capture_failure_output(tsc, "stdout", "src/main.ts(1,7): error TS2322: Type 'string' is not assignable.\n");
  struct Case {
    const char* name;
    Json decision;
    std::string_view starts_with;  // of the last message; empty: no TypeScript message
  };
  const Case cases[] = {
      {"a manifest", Json{{"node_manifest", "web/package.json"}}, kTypeScriptReviewHeading},
      {"a review that fails", Json{{"node_manifest", "web/missing/package.json"}},
       kTypeScriptReviewIncomplete},
      {"no manifest text", Json{{"node_manifest", 1}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one project, so the messages of the case before must go first.
    run.messages.clear();
    emit_failure_reviews(*run.project, c.decision, ended(RunStatus::Completed, 2), tsc, run.emitter);
    const auto texts = run.texts();
    ASSERT_FALSE(texts.empty());  // the front-end status of web/ comes first
    EXPECT_TRUE(texts.front().starts_with("\n" + std::string(kFrontendStatusHeading)));
    if (c.starts_with.empty()) {
      EXPECT_EQ(texts.size(), 1u);
      continue;
    }
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_TRUE(texts.back().starts_with("\n" + std::string(c.starts_with))) << texts.back();
    EXPECT_TRUE(texts.back().ends_with("\n"));
    // The notice carries no JSON, so its whole text can be compared rather than just its start.
    if (c.starts_with == kTypeScriptReviewIncomplete) {
      EXPECT_EQ(texts.back(), "\n" + std::string(kTypeScriptReviewIncomplete) + "\n");
    }
  }
}

TEST(FailureReviews, NothingToReviewSendsNothing) {
  FailedRun run;
  FailureCapture plain;
  capture_failure_output(plain, "stdout", "make: *** [all] Error 1\n");
  // The run counts as failed, yet all three steps have nothing to send: no traceback, no front end
  // in the folder, no node_manifest in the decision.
  emit_failure_reviews(*run.project, Json::object(), ended(RunStatus::Completed, 2), plain, run.emitter);
  EXPECT_TRUE(run.messages.empty());
}

}  // namespace
}  // namespace kovra::runtime::runs
