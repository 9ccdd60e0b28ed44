// The runtime record check: bound to the request by hashes pinned here as golden values, the lock
// files a run may change, the executor protocol, and grants that match what the user asked for.
#include "app/runs/runtime_authority.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "app/runs/explicit_operations.hpp"
#include "app/runs/not_sent_test.hpp"
#include "runtime/process/standard_native.hpp"
#include "runtime/python/python_operations.hpp"
#include "runtime/scan/project_fixture_test.hpp"
#include "runtime/scan/project_scan.hpp"

namespace kovra::app {
namespace {

using core::Json;

// ---- Binding hashes -----------------------------------------------------------------------------

TEST(BindingHash, GoldenValues) {
  // The input is JSON text rather than a built value, so a case covers parsing and canonical form
  // together: member order and escapes reach the hash just as they would arrive.
  struct Golden {
    const char* json;
    const char* hash;
  };
  // The hashes are written out and not computed, because the service hashes the same text. A
  // change in the canonical form would still agree with itself here, and only fixed values can
  // show it.
  const Golden cases[] = {
      {"null", "sha256:74234e98afe7498fb5daf1f36ac2d78acc339464f950703b8c019892f982b90b"},
      {R"([{"path":"main.cpp","content_hash":"sha256:aa"},{"content_hash":"sha256:bb","path":"web/package.json"}])",
       "sha256:926192af2048d43a8316cad2e641f58fea0dedb35a259efda53100bac7c5fcca"},
      // Members in byte order at every level, whatever order they arrived in.
      {R"({"tools": null, "observations": {"standard": {"language": "cpp", "b": [1, 2], "a": true}}})",
       "sha256:da5c3195b0f802401c9bef974d25ca4f2962cff568427c6cd78889850486120b"},
      {R"({"é":1,"z":2,"a":3,"Z":4})",
       "sha256:09876df58f0d38536a43a2d6ac89ee41d30ac7a25a38528a8d631805f32ed53f"},
      // Only quotation mark, backslash and control characters are escaped; "/" stays as it is.
      {R"({"text":"line\n\t\"q\"\\ \b\f\r\u0001\u001F\/"})",
       "sha256:b98a2adaa3f4215ac16930cae6b6cd6ed25b3f03b3b7570daefc701a097ca19d"},
      // Non-ASCII text as raw UTF-8, also when it arrived escaped.
      {R"({"z":-3,"name":"\u0e44\u0e17\u0e22 é 😀"})",
       "sha256:fecbeccfaaf8bb5bbcbd0e49a2ce8d4eee022aa8fb28d7685d9898a8308c3ce2"},
  };
  for (const Golden& g : cases) {
    SCOPED_TRACE(g.json);
    auto value = core::parse_json(g.json);
    // The check must stop the test, since the next line dereferences the parsed value.
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(binding_hash(*value), g.hash);
  }
  // One byte of one path changes the hash.
  EXPECT_EQ(
      binding_hash(Json::parse(
          R"([{"path":"main.cpp","content_hash":"sha256:aa"},{"path":"web/package.jsom","content_hash":"sha256:bb"}])")),
      "sha256:72f6a90e568495da92674f2a006b1b385a4219fed665b0a4377fca923d42d964");
}

// ---- Lock files a run may change ----------------------------------------------------------------

Json files_at(std::initializer_list<const char*> paths) {
  // Every entry gets the same content hash, so two lists made here differ only in their paths and
  // order.
  Json files = Json::array();
  for (const char* path : paths) files.push_back(Json{{"path", path}, {"content_hash", "sha256:0"}});
  return files;
}

// The expected value is the full list, so a case fails on a missing lock, on an extra one and on a
// wrong order alike. Folder depth has its limit pinned from both sides: "a/b/c/Cargo.toml" adds a
// lock file and "a/b/c/d/Cargo.toml" does not.
TEST(MutableSourcePaths, RootLockAndTheLocksOfOrdinaryNestedManifests) {
  struct Case {
    const char* name;
    Json files;
    Json expected;
  };
  const Case cases[] = {
      {"root only", files_at({"Cargo.toml", "src/main.rs"}), Json::array({"Cargo.lock"})},
      {"no files", Json(nullptr), Json::array({"Cargo.lock"})},
      {"a server package", files_at({"Cargo.toml", "server/Cargo.toml"}),
       Json::array({"Cargo.lock", "server/Cargo.lock"})},
      {"in the order of the files", files_at({"b/Cargo.toml", "Cargo.toml", "a/Cargo.toml"}),
       Json::array({"Cargo.lock", "b/Cargo.lock", "a/Cargo.lock"})},
      {"three folders deep", files_at({"a/b/c/Cargo.toml"}), Json::array({"Cargo.lock", "a/b/c/Cargo.lock"})},
      {"four folders deep", files_at({"a/b/c/d/Cargo.toml"}), Json::array({"Cargo.lock"})},
      {"hidden, target, vendor, build, dist, node_modules",
       files_at({".cargo/Cargo.toml", "target/Cargo.toml", "vendor/x/Cargo.toml", "build/Cargo.toml",
                 "dist/Cargo.toml", "web/node_modules/x/Cargo.toml"}),
       Json::array({"Cargo.lock"})},
      {"a name that only ends in Cargo.toml", files_at({"server/MyCargo.toml"}), Json::array({"Cargo.lock"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The actual list is printed on failure, because the trace gives only the case's name.
    EXPECT_TRUE(core::equal(expected_mutable_source_paths(c.files), c.expected))
        << expected_mutable_source_paths(c.files).dump();
  }
}

// ---- The record check ---------------------------------------------------------------------------

const Json kAuthorityCppBuild = {{"tool", "cpp-build"},
                        {"arguments", Json::array()},
                        {"manifest", "main.cpp"},
                        {"required_paths", {"main.cpp"}}};

// A Build of a C++ project with a web front end, and the service's grant of one build step bound to it.
Json valid_authority_request() {
  // The file list holds "web/package.json" so that a case can provoke the missing front end
  // refusal by changing the recipe alone. The facts hold an observations member with a null
  // inside, which is enough for the protocol check.
  return {{"project_id", "project-1"},
          {"run_id", "6f1c7d0e-8a51-4d7b-9c35-2f4e8e7d9a10"},
          {"action", "build"},
          {"current_files", files_at({"main.cpp", "web/package.json"})},
          {"runtime_facts", {{"observations", {{"standard", nullptr}}}}},
          {"check_only", false},
          {"install_dependencies", false},
          {"pipeline", false},
          {"argument_count", 0},
          {"has_input", false},
          {"argument_bytes", 0}};
}

// Snapshot and facts hashes are taken from the request as it is at this call. A later edit of the
// request's files or facts leaves them stale, which some cases want and others must undo by
// hashing again. The optional pipeline members are left out, which reads as no pipeline, and the
// lock list holds only the root entry because the request has no nested Cargo manifest.
Json valid_record(const Json& request) {
  return {{"authority", "SERVER_DESKTOP_RUNTIME"},
          {"schema_version", 1},
          {"project_id", request["project_id"]},
          {"run_id", request["run_id"]},
          {"action", request["action"]},
          {"snapshot_hash", binding_hash(request["current_files"])},
          {"facts_hash", binding_hash(request["runtime_facts"])},
          {"recipe", nullptr},
          {"executor_schema_version", 2},
          {"snapshot_policy", "SOURCE_EXCEPT_CARGO_LOCK_V1"},
          {"mutable_source_paths", {"Cargo.lock"}},
          {"command", "EXECUTE"},
          {"requires_user_consent", true},
          {"install_dependencies", false},
          {"continuation_condition", {{"status", "COMPLETED"}, {"exit_code", 0}}},
          {"operations", {kAuthorityCppBuild}}};
}

// An accepted record gives an empty text, so acceptance and refusal can be compared through one
// expected string.
std::string refusal_of(const Json& request, const Json& record) {
  return testing::not_sent_refusal(check_runtime_authority(request, record));
}

// A change to the valid pair, and the refusal it must give (empty: accepted).
struct Change {
  const char* name;
  // Both values are passed because many cases must edit the request and then bring the record back
  // in line with it, so that the check under test is the one that refuses.
  std::function<void(Json& request, Json& record)> apply;
  // A view is enough here: the cases pass only string literals and the constexpr messages, which
  // live as long as the program.
  std::string_view refusal;
};

// Each case starts from a fresh pair, so an edit cannot leak into the next one. The record is
// built before the change is applied; a case that touches only the request's files or facts
// therefore tests a stale hash.
void run_changes(const std::vector<Change>& changes) {
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    Json request = valid_authority_request();
    Json record = valid_record(request);
    c.apply(request, record);
    EXPECT_EQ(refusal_of(request, record), std::string(c.refusal));
  }
}

// The cases walk through check_bindings: first the fixed members and the snapshot hash, which
// share one message, then the facts and the observations with a message each. An edit that breaks
// two of them would report only the earlier one.
TEST(RuntimeAuthority, TheRecordIsBoundToTheRequest) {
  run_changes({
      {"as granted", [](Json&, Json&) {}, ""},
      {"schema version 1.0", [](Json&, Json& r) { r["schema_version"] = 1.0; }, kRuntimeCommandBinding},
      {"schema version as text", [](Json&, Json& r) { r["schema_version"] = "1"; }, kRuntimeCommandBinding},
      {"another authority", [](Json&, Json& r) { r["authority"] = "SERVER_DESKTOP_WORKFLOW"; },
       kRuntimeCommandBinding},
      {"another run", [](Json&, Json& r) { r["run_id"] = "6f1c7d0e-8a51-4d7b-9c35-2f4e8e7d9a11"; },
       kRuntimeCommandBinding},
      {"another action", [](Json&, Json& r) { r["action"] = "run"; }, kRuntimeCommandBinding},
      {"no project id on either side",
       [](Json& q, Json& r) {
         // Both sides must lose the member. Erasing it from one alone would compare a text with
         // null and be refused as a binding mismatch.
         q.erase("project_id");
         r.erase("project_id");
       },
       ""},
      {"snapshot of other files", [](Json& q, Json&) { q["current_files"][0]["path"] = "main.cc"; },
       kRuntimeCommandBinding},
      {"snapshot hash missing", [](Json&, Json& r) { r.erase("snapshot_hash"); }, kRuntimeCommandBinding},
      {"facts changed after hashing", [](Json& q, Json&) { q["runtime_facts"]["observations"]["x"] = 1; },
       kRuntimeFactsBinding},
      {"observations not hashed", [](Json& q, Json&) { q["execution_observations"] = Json::array(); },
       kRuntimeObservationsBinding},
      {"observations hashed",
       [](Json& q, Json& r) {
         // The hash is taken after the member is stored in the request, from the stored value, so
         // both sides cover the same text. The case before it sends observations without any hash
         // and is refused.
         q["execution_observations"] = Json{{"runs", Json::array()}};
         r["execution_observations_hash"] = binding_hash(q["execution_observations"]);
       },
       ""},
      {"no runtime facts: no facts hash needed, but no protocol",
       [](Json& q, Json& r) {
         // Without the facts member the facts hash is not asked for, so the record passes the
         // binding stage and the refusal comes from the protocol stage instead.
         q.erase("runtime_facts");
         r.erase("facts_hash");
       },
       kMissingExplicitProtocol},
  });
}

// Cases that replace the files or the facts hash them again, since a stale hash would be refused
// by the binding stage before the protocol is looked at.
TEST(RuntimeAuthority, TheExecutorProtocol) {
  const auto cargo_recipe = [](Json& q, Json& r) {
    // This list has no "package.json", unlike the valid request, so the Cargo recipe is accepted.
    // The snapshot hash has to follow the new list.
    q["current_files"] = files_at({"Cargo.toml", "src/main.rs"});
    r["snapshot_hash"] = binding_hash(q["current_files"]);
    r["recipe"] = "CARGO_FIXED_USER_ARGUMENTS_V1";
  };
  run_changes({
      {"facts without observations",
       [](Json& q, Json& r) {
         // The facts are present and correctly hashed but empty, which separates this case from
         // the one where the facts are missing altogether.
         q["runtime_facts"] = Json::object();
         r["facts_hash"] = binding_hash(q["runtime_facts"]);
       },
       kMissingExplicitProtocol},
      {"Cargo alone beside a Node front end",
       [](Json&, Json& r) { r["recipe"] = "CARGO_FIXED_USER_ARGUMENTS_V1"; }, kCargoWithoutFrontend},
      {"Cargo alone without a front end", cargo_recipe, ""},
      {"another recipe beside the front end", [](Json&, Json& r) { r["recipe"] = "NODE_BUILD_V1"; }, ""},
      {"executor schema 2.0", [](Json&, Json& r) { r["executor_schema_version"] = 2.0; },
       kExplicitOperationsRequired},
      {"no executor schema", [](Json&, Json& r) { r.erase("executor_schema_version"); },
       kExplicitOperationsRequired},
      {"another snapshot policy", [](Json&, Json& r) { r["snapshot_policy"] = "SOURCE_V1"; },
       kSnapshotEncodingMismatch},
      {"no lock files listed", [](Json&, Json& r) { r["mutable_source_paths"] = Json::array(); },
       kSnapshotEncodingMismatch},
      {"a nested lock file missing",
       [](Json& q, Json& r) {
         // The expected list is now "Cargo.lock" and "server/Cargo.lock", while the record still
         // names only the root lock.
         q["current_files"] = files_at({"Cargo.toml", "server/Cargo.toml"});
         r["snapshot_hash"] = binding_hash(q["current_files"]);
       },
       kSnapshotEncodingMismatch},
      {"nested lock files out of order",
       [](Json& q, Json& r) {
         // The files name "a" before "b", so the record's list below holds the right three entries
         // and fails on their order alone.
         q["current_files"] = files_at({"Cargo.toml", "a/Cargo.toml", "b/Cargo.toml"});
         r["snapshot_hash"] = binding_hash(q["current_files"]);
         r["mutable_source_paths"] = {"Cargo.lock", "b/Cargo.lock", "a/Cargo.lock"};
       },
       kSnapshotEncodingMismatch},
      {"nested lock files listed",
       [](Json& q, Json& r) {
         q["current_files"] = files_at({"Cargo.toml", "server/Cargo.toml", "main.cpp"});
         r["snapshot_hash"] = binding_hash(q["current_files"]);
         // The same kind of file list as in the refused case, now with the nested lock named in
         // the record, so the check goes on to the grant and accepts it.
         r["mutable_source_paths"] = {"Cargo.lock", "server/Cargo.lock"};
       },
       ""},
  });
}

// A request for a check and a request for execution take different branches, so the UNSUPPORTED
// cases here leave check_only false; with it set they would be refused as kInvalidCheckOnly.
TEST(RuntimeAuthority, CheckOnlyAndRefusedAnswers) {
  const auto check_only = [](Json& q, Json& r) {
    q["check_only"] = true;
    // The new object is complete before it is assigned, so reading the old members of r inside it
    // is sound. What is not copied, such as the operations and the continuation condition, is
    // gone, which shows that a check-only answer needs none of it.
    r = Json{{"authority", r["authority"]},
             {"schema_version", 1},
             {"project_id", r["project_id"]},
             {"run_id", r["run_id"]},
             {"action", r["action"]},
             {"snapshot_hash", r["snapshot_hash"]},
             {"facts_hash", r["facts_hash"]},
             {"executor_schema_version", 2},
             {"snapshot_policy", r["snapshot_policy"]},
             {"mutable_source_paths", r["mutable_source_paths"]},
             {"command", "CHECK_ONLY"},
             {"requires_user_consent", false},
             {"ready", true}};
  };
  run_changes({
      {"ready", check_only, ""},
      {"not ready is an answer too",
       [&](Json& q, Json& r) {
         check_only(q, r);
         // Only the type of the member is checked, so false is accepted just as true is; the next
         // case removes it and is refused.
         r["ready"] = false;
       },
       ""},
      {"readiness missing",
       [&](Json& q, Json& r) {
         check_only(q, r);
         r.erase("ready");
       },
       kInvalidCheckOnly},
      {"asks for consent",
       [&](Json& q, Json& r) {
         check_only(q, r);
         // The member must be exactly false in a check-only answer, the reverse of an execution
         // grant, where it must be true.
         r["requires_user_consent"] = true;
       },
       kInvalidCheckOnly},
      {"an execution grant for a check", [](Json& q, Json&) { q["check_only"] = true; }, kInvalidCheckOnly},
      {"unsupported with the service's message",
       [](Json&, Json& r) {
         // The rest of the record is still a valid grant, so the case also shows that the command
         // alone decides, before any of the grant's members are compared.
         r["command"] = "UNSUPPORTED";
         r["message"] = "Java ยังไม่รองรับ";
       },
       "Java ยังไม่รองรับ"},
      {"unsupported without a message", [](Json&, Json& r) { r["command"] = "UNSUPPORTED"; },
       kRuntimeNotApproved},
  });
}

// The first cases break the grant itself, the middle ones the operations, and the last ones add
// automation that the request did not ask for. The request's pipeline flag is false throughout.
TEST(RuntimeAuthority, TheExecutionGrantMatchesTheRequest) {
  run_changes({
      {"no consent asked", [](Json&, Json& r) { r["requires_user_consent"] = false; },
       kInvalidExecutionGrant},
      {"consent not said", [](Json&, Json& r) { r.erase("requires_user_consent"); }, kInvalidExecutionGrant},
      {"another command", [](Json&, Json& r) { r["command"] = "RUN"; }, kInvalidExecutionGrant},
      {"an installation nobody asked for", [](Json&, Json& r) { r["install_dependencies"] = true; },
       kInvalidExecutionGrant},
      {"installation not said on either side",
       [](Json& q, Json& r) {
         // The request's missing member and the record's text "no" both read as not true, so the
         // two sides agree. The check compares what is switched on, not how it is written.
         q.erase("install_dependencies");
         r["install_dependencies"] = "no";
       },
       ""},
      {"a continuation with one more member",
       [](Json&, Json& r) { r["continuation_condition"]["stdout"] = ""; }, kInvalidExecutionGrant},
      {"exit code 0.0", [](Json&, Json& r) { r["continuation_condition"]["exit_code"] = 0.0; },
       kInvalidExecutionGrant},
      {"no operations", [](Json&, Json& r) { r.erase("operations"); }, kInvalidOperationFormat},
      {"seventeen operations",
       [](Json&, Json& r) { r["operations"] = Json(std::vector<Json>(17, kAuthorityCppBuild)); },
       kInvalidOperationCount},
      {"empty pipeline steps pass on to the operations",
       [](Json&, Json& r) { r["pipeline_steps"] = Json::array(); }, ""},
      {"one unrequested step",
       [](Json&, Json& r) {
         // The record has no pipeline flag here, so the non-empty step list is enough for the
         // refusal. The next case is the mirror image, with the flag and no steps.
         r["pipeline_steps"] = {{{"action", "build"}, {"operations", {kAuthorityCppBuild}}}};
       },
       kUnrequestedAutomation},
      {"an unrequested pipeline", [](Json&, Json& r) { r["pipeline"] = true; }, kUnrequestedAutomation},
  });
}

TEST(RuntimeAuthority, ThePipelineGrant) {
  const auto step = [](const char* action) { return Json{{"action", action}, {"operations", {kAuthorityCppBuild}}}; };
  // Turns the valid pair into a pipeline grant. The top-level operations are erased, so an
  // accepted case proves that the operations were read from the steps.
  const auto pipeline = [step](Json& q, Json& r) {
    q["pipeline"] = true;
    r.erase("operations");
    r["pipeline"] = true;
    r["pipeline_policy"] = "STOP_ON_FAILURE_V1";
    r["consent_source"] = "EXPLICIT_AUTO_PIPELINE_BUTTON";
    r["pipeline_steps"] = {step("build"), step("test"), step("run")};
  };
  // Builds a case that applies one edit to a valid pipeline grant. The returned lambda holds
  // copies of both callables, because the parameter is gone by the time run_changes calls it.
  const auto with = [pipeline](std::function<void(Json&)> change) {
    return [pipeline, change](Json& q, Json& r) {
      // The setup has to run first; in the other order it would write over the edit, and the case
      // would test a valid grant.
      pipeline(q, r);
      change(r);
    };
  };
  Json bad_ops = step("test");
  // An empty list is refused for its count, and a missing one for its format, so this step has a
  // refusal that differs from the pipeline's own messages.
  bad_ops["operations"] = Json::array();
  run_changes({
      {"build, test, run", pipeline, ""},
      {"pipeline not granted", with([](Json& r) { r["pipeline"] = false; }), kPipelinePermissionMismatch},
      {"another policy", with([](Json& r) { r["pipeline_policy"] = "CONTINUE_V1"; }),
       kPipelinePermissionMismatch},
      {"no consent source", with([](Json& r) { r.erase("consent_source"); }), kPipelinePermissionMismatch},
      {"no steps", with([](Json& r) { r["pipeline_steps"] = Json::array(); }), kPipelineMissing},
      {"steps not a list", with([&](Json& r) { r["pipeline_steps"] = step("build"); }), kPipelineMissing},
      {"sixteen steps",
       with([&](Json& r) { r["pipeline_steps"] = Json(std::vector<Json>(16, step("test"))); }), ""},
      {"seventeen steps",
       with([&](Json& r) { r["pipeline_steps"] = Json(std::vector<Json>(17, step("test"))); }),
       kPipelineMissing},
      {"an unknown action", with([&](Json& r) { r["pipeline_steps"][1] = step("Test"); }),
       kUnknownExecutorAction},
      {"a step's operations refused", with([&](Json& r) { r["pipeline_steps"][2] = bad_ops; }),
       kInvalidOperationCount},
      // Steps are checked in order: the first failing one names the refusal.
      {"the first failing step", with([&](Json& r) {
         // The two steps are wrong in different ways: the first has no operations and the second
         // an unknown action. If the actions of all steps were checked ahead of the operations,
         // the answer would be kUnknownExecutorAction.
         r["pipeline_steps"][0] = bad_ops;
         r["pipeline_steps"][1] = step("deploy");
       }),
       kInvalidOperationCount},
  });
}

// The Python environment contract applies to a standard Python project with "requirements.txt".
TEST(RuntimeAuthority, ThePythonEnvironmentContract) {
  // Real files are needed here, because the facts and the file list both come from scanning a
  // project folder rather than from hand-written JSON.
  runtime::fixture::Folder project;
  project.write("main.py", "print('hi')\n");
  project.write("requirements.txt", "requests==2.31.0\n");
  auto space = runtime::open_project_root(project.path());
  // These checks end the test, since each result is dereferenced further down; the error text is
  // printed with the failure.
  ASSERT_TRUE(space.has_value()) << space.error();
  auto facts = runtime::collect_standard_facts(*space);
  ASSERT_TRUE(facts.has_value()) << facts.error();
  auto scan = runtime::scan_project_space(*space);
  ASSERT_TRUE(scan.has_value()) << scan.error();

  Json request = valid_authority_request();
  request["current_files"] = Json::array();
  // The entries keep the scan's order and hashes, in the shape the request uses for its current
  // files.
  for (const auto& file : scan->manifest) {
    request["current_files"].push_back(Json{{"path", file.path}, {"content_hash", file.content_hash}});
  }
  request["runtime_facts"] = Json{{"observations", {{"standard", *facts}}}};
  // The record is built only after the files and facts are replaced, so its hashes fit the scanned
  // project. Built earlier, it would be refused for its bindings and never reach the Python check.
  Json record = valid_record(request);
  // The record lacks both Python members at this point, and all the checks before the contract
  // pass.
  EXPECT_EQ(refusal_of(request, record), std::string(runtime::kPythonRuntimeVersionMismatch));

  // The hashes cover members of the request and none of the record, so adding these two needs no
  // new hash. With both in place the same pair is accepted.
  record["python_environment_contract"] = "KOVRA_PYTHON_ENVIRONMENT_V1";
  record["python_run_policy"] = "SNAPSHOT_NO_FLASK_RELOADER_OR_DEBUGGER_V1";
  EXPECT_EQ(refusal_of(request, record), "");
}

}  // namespace
}  // namespace kovra::app
