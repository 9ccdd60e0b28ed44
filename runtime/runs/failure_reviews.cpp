/*
 * Turns a run's result and captured output into at most three stderr messages, always in the order
 * Python review, front-end status, TypeScript review or its notice. emit_failure_reviews first
 * asks failed_for_review and then works through the three steps, each skipped on its own without
 * stopping the next. The decision record only switches steps on or off.
 */
#include "runtime/runs/failure_reviews.hpp"

#include "runtime/node/typescript_build_review.hpp"
#include "runtime/process/subproject_facts.hpp"
#include "runtime/python/python_failure_review.hpp"

namespace kovra::runtime::runs {
namespace {

using core::Json;

// Text "true" or the number 1 does not count, and neither does a missing member or a record that
// is no object.
bool member_is_true(const Json& record, std::string_view name) {
  if (!record.is_object()) return false;
  auto it = record.find(name);
  return it != record.end() && it->is_boolean() && it->get<bool>();
}

// A line feed, the heading, the review as compact JSON with members in byte order, a line feed.
void send_review(RunOutputEmitter& emitter, std::string_view heading, const Json& review) {
  std::string text = "\n";
  text += heading;
  text += core::canonical(review);
  text += "\n";
  emit_run_output(emitter, "output", "stderr", text);
}

}  // namespace

std::expected<std::optional<Json>, std::string> python_failure_review(const FailureCapture& capture,
                                                                      const ProjectSpace& project) {
  return review_python_failure(project, capture.text, capture.truncated);
}

std::expected<std::optional<Json>, std::string> typescript_failure_review(const FailureCapture& capture,
                                                                          const ProjectSpace& project,
                                                                          std::string_view manifest) {
  return review_typescript_build(project, manifest, capture.text, capture.truncated);
}

bool failed_for_review(const process::RunResult& result) {
  if (result.status == process::RunStatus::Failed) return true;
  // An empty exit_code compares unequal to 0, so a completed run without a code counts as failed.
  return result.status == process::RunStatus::Completed && result.exit_code != 0;
}

void emit_failure_reviews(const ProjectSpace& project, const Json& decision, const process::RunResult& result,
                          const FailureCapture& capture, RunOutputEmitter& emitter) {
  if (!failed_for_review(result)) return;
  if (!member_is_true(decision, "install_dependencies")) {
    auto review = python_failure_review(capture, project);
    // The first test drops a review that failed, the second one that found nothing; both stay
    // silent.
    if (review && *review) send_review(emitter, kPythonReviewHeading, **review);
  }
  auto frontends = node_subproject_facts(project);
  if (frontends && frontends->is_array() && !frontends->empty()) {
    send_review(emitter, kFrontendStatusHeading, *frontends);
  }
  // The object check must come first, since value() throws on any other JSON type.
  const Json manifest = decision.is_object() ? decision.value("node_manifest", Json()) : Json();
  if (!manifest.is_string()) return;
  auto build = typescript_failure_review(capture, project, manifest.get_ref<const std::string&>());
  // Unlike the Python review, a failure here is announced.
  if (!build) {
    emit_run_output(emitter, "output", "stderr", "\n" + std::string(kTypeScriptReviewIncomplete) + "\n");
  } else if (*build) {
    send_review(emitter, kTypeScriptReviewHeading, **build);
  }
}

}  // namespace kovra::runtime::runs
