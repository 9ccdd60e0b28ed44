// Every kind of answer the full-turn scenario gives, fed through the desktop's own readers of those
// records, so that the scenario a user without a Kovra service tries cannot drift from what the
// desktop accepts: the model choices (Auto and Manual), chat turns that change a file at the root,
// under "src/" and in sub-folders (analysis, streamed answer, the proposal's health round and next
// action, plan, retention, apply and the source check after it), the runtime panel's decisions, the
// requirement check and the Build, Test and Run grants of a Python, Node, Rust and static HTML
// project, the install offer and grant of a Python project's requirements.txt (run for real; this
// program reaches nothing but loopback, so an index it needs cannot be reached), the saved-source
// check, a failed Run's repair offer and the repair turn it leads to, and the web review of a static
// site's page. A command that refuses an answer fails here with the desktop's own message.
#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/api/api.hpp"
#include "app/health/consented_check.hpp"
#include "app/runs/project_description.hpp"
#include "app/runs/repair_offer.hpp"
#include "app/runs/runtime_prepare.hpp"
#include "core/cancel.hpp"
#include "core/ids.hpp"
#include "core/json_member_test.hpp"
#include "runtime/health/health_workspace.hpp"
#include "runtime/kinds/operation.hpp"
#include "runtime/kinds/requirements.hpp"
#include "runtime/kinds/standard_project.hpp"
#include "runtime/memory/short_note.hpp"
#include "runtime/process/executor.hpp"
#include "runtime/process/runner.hpp"
#include "runtime/process/standard_plans.hpp"
#include "runtime/python/python_environment.hpp"
#include "runtime/python/python_operations.hpp"
#include "tests/chat/harness.hpp"
#include "tests/fixture_service/authority.hpp"
#include "tests/fixture_service/full_turn.hpp"
#include "tests/fixture_service/java_archive.hpp"
#include "tests/fixture_service/run_answers.hpp"
#include "tests/fixture_service/sample_projects.hpp"
#include "tests/run_decisions/harness.hpp"

namespace kovra::app::testing {
namespace {

using core::Json;
using kovra::test::member_at;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The members of a "runtime_ui" decision the runtime panel reads (runtimeTypes.ts), each of the type
// it reads it as; the page would take a member of another type as absent, so the decision would
// offer nothing.
void expect_page_reads_decision(const Json& decision) {
  ASSERT_TRUE(decision.is_object()) << decision.dump();
  ASSERT_TRUE(decision.contains("actions") && decision["actions"].is_object()) << decision.dump();
  for (const char* action : {"build", "test", "run", "pipeline", "clear_output"})
    EXPECT_TRUE(decision["actions"].contains(action) && decision["actions"][action].is_boolean())
        << action << " " << decision.dump();
  EXPECT_TRUE(decision["built"].is_boolean()) << decision.dump();
  EXPECT_TRUE(decision["message"].is_string()) << decision.dump();
  EXPECT_TRUE(decision["project_kind"].is_string()) << decision.dump();
  EXPECT_TRUE(decision["repair_required"].is_boolean()) << decision.dump();
  const auto steps_are_states = [](const Json& steps) {
    if (!steps.is_object()) return false;
    for (const auto& [step, state] : steps.items()) {
      if (step != "build" && step != "test" && step != "run") return false;
      if (state != "idle" && state != "running" && state != "success" && state != "error" &&
          state != "stopped")
        return false;
    }
    return true;
  };
  EXPECT_TRUE(steps_are_states(decision["steps"])) << decision.dump();
  const Json& fix = decision["fix_error"];
  ASSERT_TRUE(fix.is_object() && fix["available"].is_boolean()) << decision.dump();
  if (fix["available"] == true) {
    for (const char* text : {"label", "prefix", "suffix", "message", "after_select_message"})
      EXPECT_TRUE(fix[text].is_string()) << text << " " << decision.dump();
    EXPECT_TRUE(steps_are_states(fix["after_select_steps"])) << decision.dump();
  }
}

// The members of a requirement check's reply the runtime panel's dialog reads.
void expect_page_reads_requirements(const Json& reply) {
  EXPECT_TRUE(reply["ready"].is_boolean()) << reply.dump();
  EXPECT_TRUE(reply["message"].is_string()) << reply.dump();
  EXPECT_TRUE(reply["project_kind"].is_string()) << reply.dump();
  EXPECT_TRUE(reply["missing_tools"].is_array()) << reply.dump();
  EXPECT_TRUE(reply["install_available"].is_boolean()) << reply.dump();
}

class Scenario {
 public:
  explicit Scenario(const fixture::SampleFiles& files) {
    if (!service.start().has_value()) throw std::runtime_error("the fixture service did not start");
    fixture::serve_full_turn(service);
    for (const auto& [path, text] : files) project.write(path, text);
    page = std::make_unique<ChatPage>(service.origin(), project.outside() / "memory");
    page->open_project(project.root());
  }

  std::pair<bool, Json> call(const std::string& command, Json args) {
    const std::uint64_t id = ++calls_;
    if (args.contains("onEvent")) args["onEvent"] = Json{{"__kovraChannel", id}};
    return page->call(id, command, std::move(args));
  }
  // Starts a call that answers later; its id.
  std::uint64_t start(const std::string& command, Json args) {
    const std::uint64_t id = ++calls_;
    if (args.contains("onEvent")) args["onEvent"] = Json{{"__kovraChannel", id}};
    page->start(id, command, std::move(args));
    return id;
  }
  std::vector<Json> channel(std::uint64_t id) {
    std::lock_guard lock(page->mutex);
    return page->channel_messages[id];
  }

  // One chat turn sent as the page sends it; the streamed result.
  Json chat_turn(const std::string& message) {
    const std::string project_id = page->project_id();
    auto [analysed, analysis] = call(
        "api_post", {{"requestId", core::new_uuid_v4()},
                     {"route", "/v1/intent/analyze-ai"},
                     {"body", {{"project_id", project_id}, {"message", message}, {"web_enabled", false}}},
                     {"onEvent", nullptr}});
    EXPECT_TRUE(analysed) << analysis.dump();
    auto [streamed, turn] =
        call("api_stream", {{"requestId", core::new_uuid_v4()},
                            {"route", "/v1/chat/completions/stream"},
                            {"body",
                             {{"project_id", project_id},
                              {"raw_intent", message},
                              {"confirmed_intent", analysis["body"]["confirmed_intent"]}}},
                            {"onEvent", nullptr}});
    EXPECT_TRUE(streamed) << turn.dump();
    return turn["body"];
  }

  // The proposal of a turn's result asked for its next action, prepared and applied; the apply reply.
  Json apply_proposal(const Json& result) {
    const Json proposal = member_at(result, "/desktop_proposal_id");
    if (!proposal.is_string()) {
      ADD_FAILURE() << "no proposal: " << result.dump();
      return Json();
    }
    const std::string proposal_id = proposal;
    auto [decided, decision] = call("proposal_action_decision", {{"proposalId", proposal_id},
                                                                 {"autoApply", false},
                                                                 {"disabled", false},
                                                                 {"runtimeBusy", false},
                                                                 {"dirty", false},
                                                                 {"healthFailed", false}});
    EXPECT_TRUE(decided) << decision.dump();
    EXPECT_EQ(decision["command"], "NO_ACTION") << "the user decides: " << decision.dump();
    auto [prepared, plan] =
        call("prepare_mutation_plan", {{"requestId", core::new_uuid_v4()}, {"proposalId", proposal_id}});
    EXPECT_TRUE(prepared) << plan.dump();
    if (!prepared) return Json();
    EXPECT_EQ(plan["writable"], true) << plan.dump();
    auto [applied, reply] =
        call("apply_mutation_plan",
             {{"requestId", core::new_uuid_v4()}, {"planId", plan["planId"]}, {"onEvent", nullptr}});
    EXPECT_TRUE(applied) << reply.dump();
    return reply;
  }

  std::string project_id() { return page->project_id(); }

  // The requirement check of an action as the runtime panel asks it; the reply, or a failed test.
  Json requirements(const std::string& action, bool pipeline = false) {
    auto [checked, reply] = call("check_runtime_requirements", {{"projectId", project_id()},
                                                                {"action", action},
                                                                {"args", Json::array()},
                                                                {"hasInput", false},
                                                                {"pipeline", pipeline}});
    EXPECT_TRUE(checked) << reply.dump();
    expect_page_reads_requirements(reply);
    return reply;
  }

  fixture::FixtureService service;
  runtime::testing::TempProject project;
  std::unique_ptr<ChatPage> page;

 private:
  std::uint64_t calls_ = 0;
};

// The service's decision on the open project, as the runtime panel asks for it and reads it.
Json decision_read_by_page(Scenario& scenario) {
  auto [decided, decision] = scenario.call("runtime_ui_decision", {{"projectId", scenario.project_id()}});
  EXPECT_TRUE(decided) << decision.dump();
  expect_page_reads_decision(decision);
  return decision;
}

fixture::SampleFiles with_file(fixture::SampleFiles files, std::string path, std::string text) {
  files.emplace_back(std::move(path), std::move(text));
  return files;
}

TEST(FullTurnRecords, EveryModelChoiceIsSavedAsTheServiceConfirmedIt) {
  fixture::FixtureService service;
  ASSERT_TRUE(service.start().has_value());
  fixture::serve_full_turn(service);
  runtime::testing::TempProject folder;
  std::shared_ptr<Api> api = keyed_api(service.origin(), folder.outside() / "config");
  // Auto mode asks with the model alone and the service picks the effort; Manual mode asks with the
  // effort the user chose.
  const struct {
    const char* profile;
    std::optional<std::string> effort;
    const char* saved_effort;
    std::optional<std::string> mode;
  } cases[] = {
      {"chatgpt", std::nullopt, "high", std::nullopt},
      {"zai-flash-47", std::nullopt, "auto", std::nullopt},
      {"openrouter-nemotron", std::nullopt, "high", std::nullopt},
      {"google-flash-38", std::nullopt, "high", std::nullopt},
      {"claude", "low", "low", "manual"},
      {"openrouter-nemotron", "medium", "medium", "manual"},
      {"zai-flash-45", "auto", "auto", "manual"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.profile) + " " + c.effort.value_or("(auto)"));
    auto status = choose_generation(*api, c.profile, c.effort);
    ASSERT_TRUE(status.has_value()) << status.error().message;
    EXPECT_EQ(status->settings.profile, c.profile);
    EXPECT_EQ(status->settings.effort, c.saved_effort);
    EXPECT_EQ(status->settings.generation_mode, c.mode);
  }
}

TEST(FullTurnRecords, ChatTurnsChangeTheirFileWhereverItLies) {
  const std::string readme = "# Demo\n";
  const std::string util = "def twice(x):\n    return 2 * x\n";
  const std::string notes = "Notes\n";
  const std::string style = "h1 { color: teal; }\n";
  const struct {
    const char* name;
    fixture::SampleFiles files;
    std::string message;
    std::string path;      // the file the plan changes
    std::string original;  // its text before
  } cases[] = {
      {"the script at the root, the message naming no file", fixture::sample_python_project(), "add a line",
       "app.py", std::string(fixture::kSamplePythonApp)},
      {"a file at the root", with_file(fixture::sample_python_project(), "README.md", readme),
       "add a line to README.md", "README.md", readme},
      {"a source in a sub-folder of src/",
       with_file(fixture::sample_python_project(), "src/pkg/util.py", util), "add a line to src/pkg/util.py",
       "src/pkg/util.py", util},
      {"a file in a sub-folder", with_file(fixture::sample_python_project(), "docs/guide/notes.md", notes),
       "add a line to docs/guide/notes.md", "docs/guide/notes.md", notes},
      {"a stylesheet under src/", with_file(fixture::sample_static_site(), "src/style.css", style),
       "add a line to src/style.css", "src/style.css", style},
      {"a Rust source checked by a health round", fixture::sample_rust_project(), "add a line to src/main.rs",
       "src/main.rs", fixture::sample_rust_project()[2].second},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario scenario(c.files);
    // The health round's consented Cargo check asks the user first.
    scenario.page->app.confirm_answer = true;
    const Json result = scenario.chat_turn(c.message);
    // Only a Cargo package is built and tested in a copy before Apply; any other proposal is approved
    // as not checked, and says why.
    const bool cargo = c.path.ends_with(".rs");
    EXPECT_EQ(member_at(result, "/desktop_health/status"), cargo ? "PASSED" : "NOT_CHECKED") << result.dump();
    if (!cargo) {
      EXPECT_NE(
          member_at(result, "/desktop_health/message").get<std::string>().find("เฉพาะ Rust (Cargo package)"),
          std::string::npos)
          << result.dump();
    }
    EXPECT_EQ(member_at(result, "/desktop_health/apply_allowed"), true) << result.dump();
    EXPECT_EQ(member_at(result, "/desktop_memory/status"), "SAVED") << result.dump();
    const Json applied = scenario.apply_proposal(result);
    EXPECT_EQ(member_at(applied, "/status"), "APPLIED") << applied.dump();
    EXPECT_EQ(member_at(applied, "/files"), Json::array({c.path})) << applied.dump();
    EXPECT_EQ(member_at(applied, "/memoryStatus"), "SAVED") << applied.dump();
    EXPECT_EQ(member_at(applied, "/sourceCheck/status"), "PASSED") << applied.dump();
    EXPECT_EQ(scenario.project.read(c.path), c.original + fixture::full_turn_added_line(c.path) + "\n");
    // The turn proposed the change it applied: its entry in the project's note says it was applied.
    auto memory =
        runtime::memory::lock_memory_root(scenario.project.outside() / "memory", core::CancellationToken());
    ASSERT_TRUE(memory.has_value()) << memory.error();
    const auto note = runtime::memory::read_short_note(*memory, scenario.project_id());
    ASSERT_TRUE(note.has_value()) << note.error();
    ASSERT_EQ(note->entries.size(), 1u);
    EXPECT_EQ(note->entries[0].issue_id, member_at(applied, "/issueId").get<std::string>());
    EXPECT_EQ(note->entries[0].state, "APPLIED");
  }
}

using Planned = std::expected<runtime::process::RunCommand, std::string>;

// What a Build, Test or Run asks the service, as the run start builds it; the grant it gets back
// after the desktop's binding check, and what the executor makes of its operations, one per step
// (none when no grant arrived: the failure is reported, or, with `refused`, kept there). With
// `question`, the grant's consent message, which the user's question shows, is kept there.
std::vector<Planned> planned_from_grant(Scenario& scenario, const std::string& action, bool pipeline,
                                        std::string* refused = nullptr, std::string* question = nullptr) {
  std::vector<Planned> planned;
  const runtime::ProjectSpace project =
      *copy_open_project(*scenario.page->states.projects, scenario.project_id());
  auto described = describe_project_on_pool(scenario.page->pool, project);
  if (!described) {
    ADD_FAILURE() << described.error();
    return planned;
  }
  const std::string run_id = core::new_uuid_v4();
  const Action parsed = *runtime::process::action_from_text(action);
  Json body = runtime_request_body({scenario.project_id(), run_id, parsed, {}, false, pipeline}, *described);
  body["execution_observations"] = Json::array();
  auto record = prepare_runtime_request(scenario.page->states.api, run_id, body);
  if (!record) {
    if (refused != nullptr) {
      *refused = record.error().message;
    } else {
      ADD_FAILURE() << record.error().message;
    }
    return planned;
  }
  EXPECT_TRUE((*record)["consent_message"].is_string()) << record->dump();
  if (question != nullptr && (*record)["consent_message"].is_string())
    *question = (*record)["consent_message"];
  std::vector<std::pair<Action, Json>> lists;
  if (pipeline) {
    for (const Json& step : (*record)["pipeline_steps"])
      lists.emplace_back(*runtime::process::action_from_text(step["action"].get<std::string>()),
                         step["operations"]);
  } else {
    lists.emplace_back(parsed, (*record)["operations"]);
  }
  for (const auto& [step, operations] : lists) {
    auto read = runtime::operations_from_value(operations);
    if (!read) {
      ADD_FAILURE() << read.error() << " " << operations.dump();
      continue;
    }
    planned.push_back(runtime::process::validate_executor_request(project, step, {}, std::nullopt, *read));
  }
  return planned;
}

// A grant the executor accepts for every step.
void expect_granted(Scenario& scenario, const std::string& action, bool pipeline) {
  SCOPED_TRACE(action + (pipeline ? " (pipeline)" : ""));
  const std::vector<Planned> planned = planned_from_grant(scenario, action, pipeline);
  EXPECT_FALSE(planned.empty());
  for (const Planned& command : planned) EXPECT_TRUE(command.has_value()) << (command ? "" : command.error());
}

TEST(FullTurnRecords, EveryKindOfProjectGetsItsDecisionsChecksAndGrants) {
  const struct {
    const char* kind;
    fixture::SampleFiles files;
    std::vector<std::string> actions;  // offered as single steps
    bool pipeline;
  } cases[] = {
      {"PYTHON", fixture::sample_python_project(), {"build", "test", "run"}, true},
      {"NODE", fixture::sample_node_project(), {"build", "test", "run"}, true},
      {"RUST", fixture::sample_rust_project(), {"build", "test", "run"}, true},
      {"STATIC_HTML", fixture::sample_static_site(), {"run"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    Scenario scenario(c.files);
    const std::string project_id = scenario.project_id();

    auto [decided, decision] = scenario.call("runtime_ui_decision", {{"projectId", project_id}});
    ASSERT_TRUE(decided) << decision.dump();
    expect_page_reads_decision(decision);
    EXPECT_EQ(decision["project_kind"], c.kind);
    for (const char* action : {"build", "test", "run"}) {
      const bool offered = std::ranges::find(c.actions, action) != c.actions.end();
      EXPECT_EQ(decision["actions"][action], offered) << action;
    }
    EXPECT_EQ(decision["actions"]["pipeline"], c.pipeline);
    EXPECT_EQ(decision["fix_error"]["available"], false);

    auto [checked, source] =
        scenario.call("check_saved_project", {{"projectId", project_id}, {"preflight", true}});
    ASSERT_TRUE(checked) << source.dump();
    EXPECT_EQ(source["status"], "PASSED") << source.dump();

    for (const std::string& action : c.actions) {
      for (bool pipeline : {false, true}) {
        if (pipeline && (!c.pipeline || action != "run")) continue;
        const Json reply = scenario.requirements(action, pipeline);
        EXPECT_EQ(reply["ready"], true) << reply.dump();
        EXPECT_EQ(reply["project_kind"], c.kind) << reply.dump();
        expect_granted(scenario, action, pipeline);
      }
    }
  }
}

// A project whose kovra.project.json declares its language is of that kind, though a script of
// another language lies beside its sources: its decision, its requirement check and its Build's
// question all name the declared language, and no Python test runner is promised.
TEST(FullTurnRecords, TheLanguageTheProjectFileDeclaresIsTheProjectsKind) {
  const std::string script = "print('table')\n";
  const struct {
    const char* kind;
    fixture::SampleFiles files;
    const char* question;
  } cases[] = {
      {"CPP",
       {{"kovra.project.json", R"({"version": 1, "language": "cpp", "entry": "src/main.cpp"})"},
        {"src/main.cpp", "int main() { return 0; }\n"},
        {"tools/make_table.py", script}},
       "รัน C++ ในเครื่องนี้ด้วยคำสั่งด้านบน"},
      {"JAVA",
       {{"kovra.project.json", R"({"version": 1, "language": "java", "entry": "app.Main"})"},
        {"src/app/Main.java",
         "package app;\n\npublic class Main {\n  public static void main(String[] args) {}\n}\n"},
        {"scripts/release.py", script}},
       "รัน Java ในเครื่องนี้ด้วยคำสั่งด้านบน"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    Scenario scenario(c.files);
    const Json decision = decision_read_by_page(scenario);
    EXPECT_EQ(decision["project_kind"], c.kind) << decision.dump();
    const Json reply = scenario.requirements("build");
    EXPECT_EQ(reply["project_kind"], c.kind) << reply.dump();
    EXPECT_FALSE(reply.contains("test_coverage")) << reply.dump();
    std::string refused, question;
    const std::vector<Planned> planned = planned_from_grant(scenario, "build", false, &refused, &question);
    ASSERT_EQ(planned.size(), 1u) << refused;
    EXPECT_TRUE(planned[0].has_value()) << (planned[0] ? "" : planned[0].error());
    EXPECT_EQ(question, c.question);
  }
}

// The requirement check of a Python project says where Test's unittest discovery starts, as the
// desktop's planner starts it: in tests/ when the tests lie there, else at the project root.
TEST(FullTurnRecords, APythonTestSaysWhereItsDiscoveryStarts) {
  fixture::SampleFiles at_root = {fixture::sample_python_project()[0],
                                  fixture::sample_python_project()[1],
                                  {"test_app.py",
                                   "import unittest\n\n\nclass T(unittest.TestCase):\n"
                                   "    def test_true(self):\n        self.assertTrue(True)\n"}};
  const struct {
    const char* name;
    fixture::SampleFiles files;
    const char* coverage;
  } cases[] = {
      {"tests/", fixture::sample_python_project(), "Test ใช้ unittest เริ่มค้นที่โฟลเดอร์ tests"},
      {"root", at_root, "Test ใช้ unittest เริ่มค้นที่โฟลเดอร์หลักของโปรเจกต์"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario scenario(c.files);
    const Json reply = scenario.requirements("test", false);
    EXPECT_EQ(reply["ready"], true) << reply.dump();
    EXPECT_EQ(reply["test_coverage"]["message"], c.coverage) << reply.dump();
  }
}

// A standard project that the project-file reader refuses is offered nothing, and the decision and
// the requirement check both give the reader's own refusal, so the panel never calls it ready.
TEST(FullTurnRecords, ARefusedStandardProjectIsOfferedNothingAndTheRefusalIsItsMessage) {
  fixture::SampleFiles entry_only = fixture::sample_python_project();
  ASSERT_EQ(entry_only[0].first, "kovra.project.json");
  entry_only[0].second = R"({"entry": "app.py"})";
  const struct {
    const char* name;
    fixture::SampleFiles files;
    std::string refusal;
  } cases[] = {
      {"a project file without version and language", entry_only, std::string(runtime::kProjectFileKeys)},
      // The refusal names the file that makes it a project with a build system of its own.
      {"a C++ project with a CMakeLists.txt",
       {{"src/main.cpp", "int main() { return 0; }\n"}, {"CMakeLists.txt", "project(demo)\n"}},
       std::string(runtime::kBuildSystemProject) + " · พบ CMakeLists.txt (CMake)" +
           std::string(runtime::kBuildSystemFound)},
      {"a Java project with a pom.xml",
       {{"src/app/Main.java", "package app;\npublic class Main { public static void main(String[] a) {} }\n"},
        {"pom.xml", "<project/>\n"}},
       std::string(runtime::kBuildSystemProject) + " · พบ pom.xml (Maven)" +
           std::string(runtime::kBuildSystemFound)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario scenario(c.files);
    const Json decision = decision_read_by_page(scenario);
    for (const char* action : {"build", "test", "run", "pipeline"})
      EXPECT_EQ(decision["actions"][action], false);
    EXPECT_EQ(decision["message"], c.refusal);
    auto [checked, reply] = scenario.call("check_runtime_requirements", {{"projectId", scenario.project_id()},
                                                                         {"action", "build"},
                                                                         {"args", Json::array()},
                                                                         {"hasInput", false}});
    ASSERT_TRUE(checked) << reply.dump();
    EXPECT_EQ(reply["ready"], false);
    EXPECT_EQ(reply["message"], c.refusal);
  }
}

// A proposal approved without a check says what the runtime panel then offers for its project: Build
// and Test where the panel offers them, the page's "เปิดเว็บ" for a site, and, for a project whose steps
// the panel keeps off (a CMakeLists.txt at its root), that it does not and what to use instead.
TEST(FullTurnRecords, AProposalSaysWhatThePanelOffersForItsProject) {
  const std::string lead = "Kovra Build และ Test ข้อเสนอในสำเนาโปรเจกต์ก่อน Apply เฉพาะ Rust (Cargo package) · ";
  const struct {
    const char* name;
    fixture::SampleFiles files;
    std::string message;
    bool offered;  // the panel offers Build for the project
  } cases[] = {
      {"a standard Python project", fixture::sample_python_project(),
       lead + "กด Apply แล้ว Build/Test ใน Terminal / Output", true},
      {"a static site", fixture::sample_static_site(),
       lead + "กด Apply แล้วกด เปิดเว็บ ใน Terminal / Output เพื่อดูหน้าเว็บ", false},
      {"a C++ project with a CMakeLists.txt",
       {{"src/main.cpp", "int main() { return 0; }\n"}, {"CMakeLists.txt", "project(demo)\n"}},
       lead + "Terminal / Output ไม่มี Build/Test ของโปรเจกต์นี้ · พบ CMakeLists.txt (CMake) ที่ root ของโปรเจกต์ "
              "จึงไม่นับเป็นโปรเจกต์มาตรฐาน · Build และ Test ด้วย build system นั้นเองใน Terminal หลัง Apply",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario scenario(c.files);
    const Json result = scenario.chat_turn("add a line");
    EXPECT_EQ(member_at(result, "/desktop_health/status"), "NOT_CHECKED") << result.dump();
    EXPECT_EQ(member_at(result, "/desktop_health/message"), c.message) << result.dump();
    EXPECT_EQ(decision_read_by_page(scenario)["actions"]["build"], c.offered);
  }
}

// A proposal whose check was refused before anything ran is answered as that refusal: its status and
// reason stay, Apply is not approved, and the plan offered for review cannot be written.
TEST(FullTurnRecords, AProposalCheckRefusedBeforeItRanKeepsItsStatusAndReason) {
  Scenario scenario(with_file(fixture::sample_rust_project(), "src/build/mod.rs", "pub fn b() {}\n"));
  scenario.page->app.confirm_answer = true;
  const Json result = scenario.chat_turn("add a line to src/main.rs");
  EXPECT_EQ(member_at(result, "/desktop_health/status"), "NOT_CHECKED") << result.dump();
  EXPECT_EQ(member_at(result, "/desktop_health/apply_allowed"), false) << result.dump();
  const Json message = member_at(result, "/desktop_health/message");
  ASSERT_TRUE(message.is_string()) << result.dump();
  EXPECT_TRUE(message.get<std::string>().starts_with(runtime::copy_leaves_out_message("src/build")))
      << result.dump();
  auto [prepared, plan] = scenario.call(
      "prepare_mutation_plan",
      {{"requestId", core::new_uuid_v4()}, {"proposalId", member_at(result, "/desktop_proposal_id")}});
  ASSERT_TRUE(prepared) << plan.dump();
  EXPECT_EQ(plan["writable"], false) << plan.dump();
}

// A library crate as real ones are: its documentation image compiled in with include_bytes!, and an
// executable script that its integration test runs. The image must be in the check's copy byte for
// byte and the script still executable there, so the proposal's Build and Test pass in the copy as
// they do in place, and Apply writes the proposal.
fixture::SampleFiles crate_with_image_and_script() {
  return {
      {"Cargo.toml", "[package]\nname = \"kovra_diagram\"\nversion = \"0.1.0\"\nedition = \"2021\"\n"},
      {"src/lib.rs",
       "pub const DIAGRAM: &[u8] = include_bytes!(\"../docs/diagram.png\");\n"
       "\n"
       "pub fn is_png(bytes: &[u8]) -> bool {\n"
       "    bytes.starts_with(b\"\\x89PNG\\r\\n\\x1a\\n\")\n"
       "}\n"
       "\n"
       "#[cfg(test)]\n"
       "mod tests {\n"
       "    #[test]\n"
       "    fn the_diagram_is_a_png() {\n"
       "        assert!(super::is_png(super::DIAGRAM));\n"
       "    }\n"
       "}\n"},
      {"tests/wrap.rs",
       "use std::process::Command;\n"
       "\n"
       "#[test]\n"
       "fn the_wrapper_script_runs() {\n"
       "    let out = Command::new(\"tests/wrap.sh\").output().expect(\"tests/wrap.sh starts\");\n"
       "    assert!(out.status.success());\n"
       "    assert_eq!(String::from_utf8_lossy(&out.stdout), \"wrapped\\n\");\n"
       "}\n"},
      {"tests/wrap.sh", "#!/bin/sh\necho wrapped\n"},
      // The start of a 1x1 PNG image: not text, so the scan leaves it out of the sources.
      {"docs/diagram.png",
       std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89", 33)}};
}

TEST(FullTurnRecords, ACrateReadingAnImageAndRunningAScriptPassesItsCheckInTheCopyAndApplies) {
  const fixture::SampleFiles files = crate_with_image_and_script();
  Scenario scenario(files);
  fs::permissions(scenario.project.root() / "tests/wrap.sh", fs::perms(0755));
  scenario.page->app.confirm_answer = true;
  const Json result = scenario.chat_turn("add a line to src/lib.rs");
  EXPECT_EQ(member_at(result, "/desktop_health/status"), "PASSED") << result.dump();
  EXPECT_EQ(member_at(result, "/desktop_health/apply_allowed"), true) << result.dump();
  const Json applied = scenario.apply_proposal(result);
  EXPECT_EQ(member_at(applied, "/status"), "APPLIED") << applied.dump();
  EXPECT_EQ(scenario.project.read("src/lib.rs"),
            files[1].second + fixture::full_turn_added_line("src/lib.rs") + "\n");
  EXPECT_EQ(scenario.project.read("docs/diagram.png"), files[4].second);
}

// A library crate whose manifest names its own source (`[lib] path = "lib.rs"` at the root, no src/,
// as rust-fnv is laid out): the proposal's check copies that file, builds and tests the library there,
// and Apply writes the proposal. The same crate with a dependency on a folder beside it is not
// checked, the answer naming the key and the path that stopped it.
TEST(FullTurnRecords, ALibraryNamingItsSourceAtTheRootIsCheckedInTheCopyAndApplies) {
  const fixture::SampleFiles files = fixture::sample_root_library_crate();
  {
    Scenario scenario(files);
    scenario.page->app.confirm_answer = true;
    const Json result = scenario.chat_turn("add a line to lib.rs");
    EXPECT_EQ(member_at(result, "/desktop_health/status"), "PASSED") << result.dump();
    EXPECT_EQ(member_at(result, "/desktop_health/apply_allowed"), true) << result.dump();
    auto [found, details] =
        scenario.call("proposal_health_details", {{"proposalId", member_at(result, "/desktop_proposal_id")}});
    ASSERT_TRUE(found) << details.dump();
    const Json tested = member_at(details, "/receipt/test/output");
    ASSERT_TRUE(tested.is_string()) << details.dump();
    EXPECT_NE(tested.get<std::string>().find("test tests::one_letter ... ok"), std::string::npos) << tested;
    const Json applied = scenario.apply_proposal(result);
    EXPECT_EQ(member_at(applied, "/status"), "APPLIED") << applied.dump();
    EXPECT_EQ(scenario.project.read("lib.rs"),
              files[1].second + fixture::full_turn_added_line("lib.rs") + "\n");
  }
  fixture::SampleFiles with_outside_dependency = files;
  with_outside_dependency[0].second += "\n[dependencies]\nhelper = { path = \"../helper\" }\n";
  Scenario scenario(with_outside_dependency);
  scenario.page->app.confirm_answer = true;
  const Json result = scenario.chat_turn("add a line to lib.rs");
  EXPECT_EQ(member_at(result, "/desktop_health/status"), "NOT_CHECKED") << result.dump();
  EXPECT_EQ(member_at(result, "/desktop_health/apply_allowed"), false) << result.dump();
  const Json message = member_at(result, "/desktop_health/message");
  ASSERT_TRUE(message.is_string()) << result.dump();
  EXPECT_TRUE(message.get<std::string>().starts_with(std::string(runtime::kMsgCargoWorkspace) +
                                                     " · พบ [dependencies.helper] path = \"../helper\" "))
      << message;
}

// A proposal whose check fails in the copy is not in the user's files: the answer says to ask Kovra
// for a fixed proposal, not to mend files and press a step (a library crate has no Run to press, and
// its files hold no proposal to mend). The failed step's output is kept for the page to show.
TEST(FullTurnRecords, AFailedCheckInTheCopyKeepsItsOutputAndAsksKovraForAFixedProposal) {
  struct Case {
    std::string name;
    std::string lib;
    std::string step;    // the step whose output is shown
    std::string output;  // a piece of that output
  };
  const std::vector<Case> cases = {
      // The assertion's own message: rustc's words around it differ from release to release.
      {"a test that fails",
       "pub fn two() -> i32 { 3 }\n\n#[test]\nfn is_two() { assert_eq!(two(), 2, \"two is not 2\"); }\n",
       "test", "two is not 2"},
      {"a build that fails", "pub fn two() -> i32 { oops }\n", "build", "cannot find value `oops`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario scenario(
        {{"Cargo.toml", "[package]\nname = \"kovra_two\"\nversion = \"0.1.0\"\nedition = \"2021\"\n"},
         {"src/lib.rs", c.lib}});
    scenario.page->app.confirm_answer = true;
    const Json result = scenario.chat_turn("add a line to src/lib.rs");
    EXPECT_EQ(member_at(result, "/desktop_health/status"), "FAILED") << result.dump();
    EXPECT_EQ(member_at(result, "/desktop_health/apply_allowed"), false) << result.dump();
    const std::string step = c.step == "build" ? "Build" : "Test";
    const Json message = member_at(result, "/desktop_health/message");
    ASSERT_TRUE(message.is_string()) << result.dump();
    const std::string text = message.get<std::string>();
    EXPECT_NE(text.find("ดู Output ของ " + step + " ใต้คำตอบนี้"), std::string::npos) << text;
    EXPECT_NE(text.find("ขอให้ Kovra ส่งข้อเสนอที่แก้แล้ว"), std::string::npos) << text;
    for (const char* untrue : {"กด ", "Editor", "Run"})
      EXPECT_EQ(text.find(untrue), std::string::npos) << untrue;
    auto [found, details] =
        scenario.call("proposal_health_details", {{"proposalId", member_at(result, "/desktop_proposal_id")}});
    ASSERT_TRUE(found) << details.dump();
    const Json output = member_at(details, "/receipt/" + c.step + "/output");
    ASSERT_TRUE(output.is_string()) << details.dump();
    EXPECT_NE(output.get<std::string>().find(c.output), std::string::npos) << output;
  }
}

// A proposal whose check in the copy builds and runs the crate's Test, which finds no test at all:
// "NO_TESTS", which is no pass. No step failed, so no output of a failure stands under the answer,
// and the answer says that no test ran and what to do instead of pointing at one.
TEST(FullTurnRecords, ACheckThatFoundNoTestsSaysNoTestRanAndWhatToDo) {
  Scenario scenario(
      {{"Cargo.toml", "[package]\nname = \"kovra_two\"\nversion = \"0.1.0\"\nedition = \"2021\"\n"},
       {"src/lib.rs", "pub fn two() -> i32 { 2 }\n"}});
  scenario.page->app.confirm_answer = true;
  const Json result = scenario.chat_turn("add a line to src/lib.rs");
  EXPECT_EQ(member_at(result, "/desktop_health/status"), "NO_TESTS") << result.dump();
  EXPECT_EQ(member_at(result, "/desktop_health/apply_allowed"), false) << result.dump();
  EXPECT_EQ(member_at(result, "/desktop_health/message"), std::string(fixture::kProposalCheckFoundNoTests))
      << result.dump();
  for (const char* key : {"/desktop_health/build", "/desktop_health/test"}) {
    const Json step = member_at(result, key);
    ASSERT_TRUE(step.is_object()) << key << " " << result.dump();
    EXPECT_EQ(step["status"], "COMPLETED") << key << " " << result.dump();
    EXPECT_EQ(step["exitCode"], 0) << key << " " << result.dump();
  }
}

// A crate whose test reads its certificate with include_str!: the check's copy never holds a
// secret-looking file, so its Build fails there for that alone. The answer names the file and says so,
// and the failure is not put on the proposal: it was not checked, and Apply is not approved on it.
TEST(FullTurnRecords, AFailureInACopyWithoutTheCratesKeyFileIsNotTheProposalsOwn) {
  Scenario scenario(
      {{"Cargo.toml", "[package]\nname = \"kovra_cert\"\nversion = \"0.1.0\"\nedition = \"2021\"\n"},
       {"src/lib.rs", "pub fn two() -> i32 { 2 }\n"},
       {"tests/data/server.pem", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"},
       {"tests/cert.rs",
        "#[test]\nfn the_certificate_is_pem() {\n"
        "    assert!(include_str!(\"data/server.pem\").starts_with(\"-----BEGIN\"));\n}\n"}});
  scenario.page->app.confirm_answer = true;
  const Json result = scenario.chat_turn("add a line to src/lib.rs");
  EXPECT_EQ(member_at(result, "/desktop_health/status"), "NOT_CHECKED") << result.dump();
  EXPECT_EQ(member_at(result, "/desktop_health/apply_allowed"), false) << result.dump();
  EXPECT_EQ(member_at(result, "/desktop_health/leftOutOfCopy"), Json::array({"tests/data/server.pem"}))
      << result.dump();
  const Json message = member_at(result, "/desktop_health/message");
  ASSERT_TRUE(message.is_string()) << result.dump();
  EXPECT_TRUE(message.get<std::string>().starts_with(
      failed_without_left_out_message("build", {"tests/data/server.pem"})))
      << message;
  EXPECT_EQ(message.get<std::string>().find("ยังไม่ได้ Build/Test"), std::string::npos) << message;
  auto [found, details] =
      scenario.call("proposal_health_details", {{"proposalId", member_at(result, "/desktop_proposal_id")}});
  ASSERT_TRUE(found) << details.dump();
  const Json output = member_at(details, "/receipt/build/output");
  ASSERT_TRUE(output.is_string()) << details.dump();
  EXPECT_NE(output.get<std::string>().find("server.pem"), std::string::npos) << output;
}

// Waits until the run channel `id` has carried a message for which `wanted` holds (at most 60 s).
bool wait_for_run_message(Scenario& scenario, std::uint64_t id,
                          const std::function<bool(const Json&)>& wanted) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const Json& message : scenario.channel(id))
      if (wanted(message)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Starts a Run of the open project (or another action, or with `install` the dependency install the
// user chose); the call's id.
std::uint64_t start_run(Scenario& scenario, const std::string& run_id, const std::string& action = "run",
                        bool install = false) {
  Json args = {{"runId", run_id},    {"projectId", scenario.project_id()},
               {"action", action},   {"args", Json::array()},
               {"inputId", nullptr}, {"onEvent", nullptr}};
  if (install) args["installDependencies"] = true;
  return scenario.start("start_runtime", std::move(args));
}

std::string output_of(Scenario& scenario, std::uint64_t run) {
  std::string output;
  for (const Json& message : scenario.channel(run))
    if (message["kind"] == "output") output += message["text"].get<std::string>();
  return output;
}

// How `action` of the open project, asked of the service as a run asks it, is kept from starting: by
// the service (no grant: it has nothing to call), by the desktop's executor (its planner's refusal)
// or, when that takes it, by the runner's checks before the start (a Run of a program no Build has
// written); nothing when it starts.
struct StartRefusal {
  bool by_planner = false;
  std::string text;
};
std::optional<StartRefusal> start_refusal(Scenario& scenario, const std::string& action) {
  std::string refused;
  std::vector<Planned> planned = planned_from_grant(scenario, action, false, &refused);
  if (planned.size() != 1) return StartRefusal{false, refused.empty() ? "no grant" : refused};
  if (!planned[0]) return StartRefusal{true, planned[0].error()};
  runtime::process::StopFlag stop{false};
  runtime::process::StdinSlot stdin_slot;
  auto started = runtime::process::run_process_tree(std::move(*planned[0]), stop, stdin_slot,
                                                    [](std::string_view, std::string_view) { return false; });
  if (!started) return StartRefusal{false, started.error()};
  return std::nullopt;
}

// A step left off cannot start, and where the planner is what refuses it, the decision's message
// holds the planner's own words.
void expect_left_off_with_reason(Scenario& scenario, const std::string& step, const std::string& message) {
  SCOPED_TRACE(step);
  const std::optional<StartRefusal> refused = start_refusal(scenario, step);
  ASSERT_TRUE(refused.has_value()) << step << " started";
  if (refused->by_planner) {
    EXPECT_NE(message.find(refused->text), std::string::npos) << refused->text;
  }
}

// A step the panel offers can start: the tool check of the step (the pipeline's being that of its
// Run) is ready and the desktop's executor takes every operation granted for it; or the check is not
// ready only for the dependencies it offers to install, after which the step goes on.
void expect_can_start(Scenario& scenario, const std::string& action, bool pipeline) {
  SCOPED_TRACE(action + (pipeline ? " (pipeline)" : ""));
  const Json checked = scenario.requirements(pipeline ? "run" : action, pipeline);
  if (checked["ready"] == true) {
    expect_granted(scenario, pipeline ? "run" : action, pipeline);
  } else {
    EXPECT_EQ(checked["install_available"], true) << checked.dump();
  }
}

// The files of `files` without `path`.
fixture::SampleFiles without_file(fixture::SampleFiles files, std::string_view path) {
  std::erase_if(files, [&](const auto& file) { return file.first == path; });
  return files;
}

// A Node project whose package.json names only these scripts, each starting its one source.
fixture::SampleFiles node_project_with_scripts(const std::vector<std::string>& scripts) {
  std::string manifest = "{\n  \"name\": \"kovra-node-scripts\",\n  \"scripts\": {";
  for (const std::string& script : scripts)
    manifest += (script == scripts.front() ? "\n" : ",\n") + ("    \"" + script + "\": \"node src/main.js\"");
  manifest += "\n  }\n}\n";
  return {{"package.json", manifest}, {"src/main.js", "console.log('hello');\n"}};
}

// Each step the desktop's planner would refuse is left off, with the planner's own refusal after the
// step's name as the decision's message, and so is the Run of a C++ or Java program no Build has
// written yet, a step a Rust or Node project has nothing to call for (a library crate's Run, a
// script package.json does not name) and every step of files that only look like a project kind (a
// site whose page is not at the root, sources beside a file named like a manifest), each with what
// makes it so and what to do; the message calls ready only the steps offered. Every step offered can
// start, every step left off cannot, and the tool check of a step left off says so too.
TEST(FullTurnRecords, EachStepThePlannerWouldRefuseIsLeftOffWithThePlannersReason) {
  const std::string script = "print('hello')\n";
  const std::string cpp_main = "int main() { return 0; }\n";
  const std::string unbuilt_cpp =
      "ยังไม่มี Build ที่ผ่านตั้งแต่เปิดโปรเจกต์หรือกด Stop · Run เริ่ม "
      "target/kovra-app ที่ Build สร้าง กด Build ก่อน";
  const std::string unbuilt_java =
      "ยังไม่มี Build ที่ผ่านตั้งแต่เปิดโปรเจกต์หรือกด Stop · Run เริ่ม "
      "target/kovra-java/app/Main.class ที่ Build สร้าง กด Build ก่อน";
  const std::string cpp_main_missing(runtime::kCppMainMissing);
  const std::string java_main_missing(runtime::kJavaMainMissing);
  const std::string no_tests(runtime::kPythonNoTests);
  const std::string no_entry(runtime::kPythonEntryRequired);
  const std::string no_bin =
      "Cargo crate นี้ไม่มี bin target ให้ cargo run · เพิ่ม src/main.rs ที่มี fn main() (หรือไฟล์ใน src/bin/) "
      "แล้วจึง Run ได้";
  const auto no_script = [](const std::string& script) {
    return "package.json ไม่มี script \"" + script + "\" · เพิ่ม \"" + script + "\" ใน scripts ของ package.json";
  };
  const struct {
    const char* name;
    fixture::SampleFiles files;
    bool build_first;  // a Build runs (and passes) before the decision is asked
    std::vector<std::string> offered;
    bool pipeline;
    std::string message;
  } cases[] = {
      {"a C++ project before its first Build",
       {{"src/main.cpp", cpp_main}, {"tests/test_main.cpp", cpp_main}},
       false,
       {"build", "test"},
       true,
       "พร้อม Build/Test ของโปรเจกต์ C++ · Run: " + unbuilt_cpp},
      {"a C++ project after a Build that passed",
       {{"src/main.cpp", cpp_main}, {"tests/test_main.cpp", cpp_main}},
       true,
       {"build", "test", "run"},
       true,
       "พร้อม Build/Test/Run ของโปรเจกต์ C++"},
      {"a C++ program without a test main",
       {{"src/main.cpp", cpp_main}},
       false,
       {"build"},
       true,
       "พร้อม Build ของโปรเจกต์ C++ · Test: " + cpp_main_missing + " · Run: " + unbuilt_cpp},
      {"a C++ program with a root Makefile",
       {{"Makefile", "app: src/main.cpp\n\tg++ -o app src/main.cpp\n"},
        {"src/main.cpp", cpp_main},
        {"tests/test_main.cpp", cpp_main}},
       false,
       {"build", "test"},
       true,
       "พร้อม Build/Test ของโปรเจกต์ C++ · Run: " + unbuilt_cpp},
      {"C++ sources without any main",
       {{"src/add.cpp", "int add(int a, int b) { return a + b; }\n"}},
       false,
       {},
       false,
       "Build/Test/Run: " + cpp_main_missing},
      {"C++ with only a test main",
       {{"src/add.cpp", "int add(int a, int b) { return a + b; }\n"}, {"tests/test_add.cpp", cpp_main}},
       false,
       {"test"},
       false,
       "พร้อม Test ของโปรเจกต์ C++ · Build/Run: " + cpp_main_missing},
      {"a Java program without a test class",
       {{"src/app/Main.java",
         "package app;\npublic class Main { public static void main(String[] args) {} }\n"}},
       false,
       {"build"},
       true,
       "พร้อม Build ของโปรเจกต์ Java · Test: " + java_main_missing + " · Run: " + unbuilt_java},
      {"a Java class without main",
       {{"src/app/Words.java", "package app;\npublic class Words {}\n"}},
       false,
       {"build"},
       false,
       "พร้อม Build ของโปรเจกต์ Java · Test/Run: " + java_main_missing},
      {"a Python script only under src/",
       {{"src/app.py", script}},
       false,
       {"build"},
       false,
       "พร้อม Build ของโปรเจกต์ Python · Test: " + no_tests + " · Run: " + no_entry},
      {"a Python library with tests and no main.py or app.py",
       {{"greet/words.py", "def hello():\n    return 'hello'\n"},
        {"tests/__init__.py", ""},
        {"tests/test_words.py", "import unittest\n"}},
       false,
       {"build", "test"},
       false,
       "พร้อม Build/Test ของโปรเจกต์ Python · Run: " + no_entry},
      {"both main.py and app.py in the root",
       {{"main.py", script}, {"app.py", script}},
       false,
       {"build"},
       false,
       "พร้อม Build ของโปรเจกต์ Python · Test: " + no_tests + " · Run: " + no_entry},
      {"a Python main.py in the root without tests",
       {{"main.py", script}, {"src/words.py", script}},
       false,
       {"build", "run"},
       true,
       "พร้อม Build/Run ของโปรเจกต์ Python · Test: " + no_tests},
      // Not installed yet: each step asks for the install first, then goes on.
      {"a Python project whose requirements are not installed yet",
       with_file(fixture::sample_python_project(), "requirements.txt", ""),
       false,
       {"build", "test", "run"},
       true,
       "ต้องติดตั้ง dependencies ก่อน · กด Build/Test/Run เพื่อเปิดหน้าติดตั้งของโปรเจกต์ Python"},
      {"a Rust library crate without a bin target",
       without_file(fixture::sample_rust_project(), "src/main.rs"),
       false,
       {"build", "test"},
       false,
       "พร้อม Build/Test ของโปรเจกต์ Rust · Run: " + no_bin},
      {"a Node app with only a start script",
       node_project_with_scripts({"start"}),
       false,
       {"run"},
       true,
       "พร้อม Run ของโปรเจกต์ Node.js · Build: " + no_script("build") + " · Test: " + no_script("test")},
      {"a Node package without a start script",
       node_project_with_scripts({"build", "test"}),
       false,
       {"build", "test"},
       false,
       "พร้อม Build/Test ของโปรเจกต์ Node.js · Run: " + no_script("start")},
      {"a static site whose page sits under src/",
       {{"src/index.html", "<!doctype html>\n<title>demo</title>\n"}, {"src/style.css", "h1 {}\n"}},
       false,
       {},
       false,
       "เว็บ HTML เปิดจาก index.html ที่ root ของโปรเจกต์ · พบหน้าเว็บที่ src/index.html · "
       "ย้ายหน้าเว็บไว้ที่ root หรือเปิดโฟลเดอร์ที่มี index.html เป็นโปรเจกต์"},
      // The build file, not a page of its documentation, says what such a project is.
      {"a C++ library with its own build files, Python tools and pages under doc/, as jsoncpp lays itself "
       "out",
       {{"CMakeLists.txt", "project(jsoncpp CXX)\n"},
        {"meson.build", "project('jsoncpp', 'cpp')\n"},
        {"include/json/value.h", "int value();\n"},
        {"src/lib_json/json_value.cpp", "int value() { return 1; }\n"},
        {"amalgamate.py", "print('amalgamate')\n"},
        {"doc/footer.html", "<hr>\n"},
        {"doc/index.html", "<!doctype html>\n<title>jsoncpp</title>\n"}},
       false,
       {},
       false,
       "Kovra fixture ยังไม่รองรับ Build/Test/Run ของโปรเจกต์นี้ · พบ CMakeLists.txt (CMake), meson.build (Meson) "
       "ที่ "
       "root ของโปรเจกต์ ซึ่ง Kovra fixture ไม่ได้ใช้ build · ใช้ build system นั้นเองใน Terminal"},
      // Sources make a program, whatever pages its documentation holds: a C++ library with Python
      // tools and its manual under docs/ is no site; the planner's refusal of two languages stands.
      {"a C++ library with Python tools and its manual under docs/",
       {{"include/table.h", "int rows();\n"},
        {"src/table.cpp", "int rows() { return 3; }\n"},
        {"tools/gen.py", "print('gen')\n"},
        {"docs/manual.html", "<!doctype html>\n<title>manual</title>\n"}},
       false,
       {},
       false,
       std::string(runtime::kSeveralLanguages)},
      // A Makefile leaves a project of one language standard (above); beside sources of a language no
      // step builds, it is the build the user can run.
      {"a Go program with a root Makefile and HTML docs",
       {{"Makefile", "app:\n\tgo build\n"},
        {"main.go", "package main\nfunc main() {}\n"},
        {"docs/index.html", "<p>docs</p>\n"}},
       false,
       {},
       false,
       "Kovra fixture ยังไม่รองรับ Build/Test/Run ของภาษาในโปรเจกต์นี้ · Build/Test/Run รองรับโปรเจกต์ Python, C++, "
       "Java, "
       "Node.js, Rust (Cargo) และเว็บ HTML · พบ Makefile (Make) ที่ root ของโปรเจกต์ ใช้ build system นั้นเองใน "
       "Terminal"},
      {"Python sources beside a file named like a Node manifest",
       with_file(fixture::sample_python_project(), "docs/sample-package.json", "{}\n"),
       false,
       {},
       false,
       "ยังไม่พบโปรเจกต์มาตรฐานที่รันได้ · docs/sample-package.json ทำให้ไม่นับเป็นโปรเจกต์มาตรฐาน "
       "(ไฟล์ที่ชื่อลงท้ายด้วย package.json หรือ Cargo.toml หมายถึงโปรเจกต์ที่มี build system ของตัวเอง) · "
       "ย้ายไฟล์นี้ออกจากโปรเจกต์หรือเปลี่ยนชื่อ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario scenario(c.files);
    if (c.build_first) {
      auto [ran, built] = scenario.page->reply(start_run(scenario, core::new_uuid_v4(), "build"));
      ASSERT_TRUE(ran) << built.dump();
      ASSERT_EQ(built["exitCode"], 0) << built.dump();
    }
    const Json decision = decision_read_by_page(scenario);
    EXPECT_EQ(decision["message"], c.message) << decision.dump();
    EXPECT_EQ(decision["actions"]["pipeline"], c.pipeline) << decision.dump();
    if (c.pipeline) expect_can_start(scenario, "run", true);
    for (const std::string step : {"build", "test", "run"}) {
      SCOPED_TRACE(step);
      const bool offered = std::ranges::find(c.offered, step) != c.offered.end();
      EXPECT_EQ(decision["actions"][step], offered) << decision.dump();
      if (offered) {
        expect_can_start(scenario, step, false);
        continue;
      }
      expect_left_off_with_reason(scenario, step, c.message);
      // The tool check says what the planner refuses; a Run no Build has prepared is the runner's to
      // refuse, and the check, told nothing of the runs, leaves it to the decision.
      const bool unbuilt =
          c.message.ends_with("Run: " + unbuilt_cpp) || c.message.ends_with("Run: " + unbuilt_java);
      if (step != "run" || !unbuilt) {
        const Json checked = scenario.requirements(step);
        EXPECT_EQ(checked["ready"], false) << checked.dump();
        // Nor does its coverage line speak of a test script the project does not have.
        if (step == "test") {
          const Json coverage = checked.value("test_coverage", Json::object());
          EXPECT_NE(coverage.value("message", ""), "Test ใช้ script test ใน package.json") << checked.dump();
        }
      }
    }
  }
}

// A Python project with a requirements.txt is not ready, whatever the action, until its private venv
// is sealed for those requirements: the check offers the install, which runs the real executor
// (an empty requirements file asks no package index for anything); then the check is ready and the
// project builds and passes its test in that venv.
TEST(FullTurnRecords, APythonProjectWithRequirementsIsOfferedTheInstallThenBuildsAndPassesItsTest) {
  Scenario scenario(with_file(fixture::sample_python_project(), "requirements.txt", ""));
  const Json guidance = {{"packages", Json::array()},
                         {"project_target", std::string(runtime::kPythonEnvironmentDirectory)}};
  const std::pair<std::string, bool> checks[] = {
      {"build", false}, {"test", false}, {"run", false}, {"run", true}};
  for (const auto& [action, pipeline] : checks) {
    SCOPED_TRACE(action + (pipeline ? " (pipeline)" : ""));
    Json reply = scenario.requirements(action, pipeline);
    EXPECT_EQ(reply["ready"], false) << reply.dump();
    EXPECT_EQ(reply["install_available"], true) << reply.dump();
    EXPECT_EQ(reply["message"], runtime::kPythonEnvironmentNotReady) << reply.dump();
    EXPECT_EQ(reply["installation_guidance"], guidance) << reply.dump();
    EXPECT_FALSE(reply.contains("installation_failure")) << reply.dump();
  }

  const std::string install_id = core::new_uuid_v4();
  const std::uint64_t install = start_run(scenario, install_id, "build", /*install=*/true);
  auto [installed, result] = scenario.page->reply(install);
  ASSERT_TRUE(installed) << result.dump();
  EXPECT_EQ(result["status"], "COMPLETED") << result.dump();
  EXPECT_EQ(result["exitCode"], 0) << output_of(scenario, install);
  EXPECT_NE(
      output_of(scenario, install).find("Kovra Python dependencies installed in target/kovra-python-venv"),
      std::string::npos)
      << output_of(scenario, install);
  EXPECT_EQ(scenario.requirements("test")["ready"], true);
  // The install ran as a Build, yet built nothing: a Test pressed now still builds first.
  auto [decided, decision] =
      scenario.call("runtime_ui_decision",
                    {{"projectId", scenario.project_id()}, {"runId", install_id}, {"outputComplete", true}});
  ASSERT_TRUE(decided) << decision.dump();
  EXPECT_EQ(decision["built"], false) << decision.dump();
  EXPECT_EQ(decision["steps"], Json::parse(R"({"build": "idle", "test": "idle", "run": "idle"})"))
      << decision.dump();

  std::string output;
  for (const char* action : {"build", "test"}) {
    SCOPED_TRACE(action);
    const std::uint64_t run = start_run(scenario, core::new_uuid_v4(), action);
    auto [ran, ended] = scenario.page->reply(run);
    ASSERT_TRUE(ran) << ended.dump();
    output = output_of(scenario, run);
    EXPECT_EQ(ended["status"], "COMPLETED") << ended.dump();
    EXPECT_EQ(ended["exitCode"], 0) << output;
  }
  EXPECT_TRUE(scenario.project.exists("target/kovra-python-0.pyc"));
  EXPECT_NE(output.find("Ran 1 test"), std::string::npos) << output;
  EXPECT_NE(output.find("\nOK\n"), std::string::npos) << output;
}

// The observations the desktop sent for its decision after a real Build of the sample Python project
// passed, and that Build's record, the last of their history.
void observations_after_a_build(Json& observations, Json& build_record) {
  Scenario scenario(fixture::sample_python_project());
  auto [ran, built] = scenario.page->reply(start_run(scenario, core::new_uuid_v4(), "build"));
  ASSERT_TRUE(ran) << built.dump();
  ASSERT_EQ(built["exitCode"], 0) << built.dump();
  const Json after_build = decision_read_by_page(scenario);
  ASSERT_EQ(after_build["built"], true) << after_build.dump();
  for (const Json& sent : sent_to(scenario.service, fixture::kAuthorityDecideRoute))
    if (sent["kind"] == "runtime_ui") observations = sent["observations"];
  ASSERT_TRUE(observations["history"].is_array() && !observations["history"].empty()) << observations.dump();
  build_record = observations["history"].back();
}

// A question answered No ran nothing: the decision after it keeps a current Build as built and the
// declined step as it was; a step cancelled after it began is shown stopped. The history is the one the
// desktop sent after a real Build, with the later run's observation added to it.
TEST(FullTurnRecords, AStepDeclinedAtItsQuestionLeavesTheBuildBuilt) {
  Json observations;
  Json build_record;
  ASSERT_NO_FATAL_FAILURE(observations_after_a_build(observations, build_record));

  const Json declined = Json::array({"confirm", "finished"});
  const Json began = Json::array({"confirm", "running", "finished"});
  struct Case {
    const char* name;
    const char* action;
    Json phases;
    bool built;
    Json steps;
  };
  const Case cases[] = {
      {"a Build declined at its question", "build", declined, true,
       Json{{"build", "success"}, {"test", "idle"}, {"run", "idle"}}},
      {"a Test declined at its question", "test", declined, true,
       Json{{"build", "success"}, {"test", "idle"}, {"run", "idle"}}},
      {"a Build stopped after it began", "build", began, false,
       Json{{"build", "stopped"}, {"test", "idle"}, {"run", "idle"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json record = build_record;
    record["run_id"] = core::new_uuid_v4();
    record["action"] = c.action;
    record["outcome"] = {{"status", "CANCELLED"}, {"exitCode", nullptr}};
    record["phases"] = c.phases;
    Json later = observations;
    later["history"].push_back(record);
    const Json decision = fixture::runtime_ui_members(later);
    EXPECT_EQ(decision["built"], c.built) << decision.dump();
    EXPECT_EQ(decision["steps"], c.steps) << decision.dump();
  }
}

// A Build that passes starts the steps over on its files: a Run that failed before it no longer reads
// as failed (nor is offered for repair), while a Run that fails after it does. The history is the
// one the desktop sent after a real Build, with a failed Run put before or after that Build.
TEST(FullTurnRecords, ABuildThatPassesLeavesNoEarlierFailedRunOnItsFiles) {
  Json observations;
  Json build_record;
  ASSERT_NO_FATAL_FAILURE(observations_after_a_build(observations, build_record));
  Json failed_run = build_record;
  failed_run["run_id"] = core::new_uuid_v4();
  failed_run["action"] = "run";
  failed_run["outcome"] = {{"status", "COMPLETED"}, {"exitCode", 1}};
  failed_run["output_complete"] = true;

  struct Case {
    const char* name;
    bool run_first;
    Json steps;
    bool repair;
  };
  const Case cases[] = {
      {"a failed Run, then a Build that passed", true,
       Json{{"build", "success"}, {"test", "idle"}, {"run", "idle"}}, false},
      {"a Build that passed, then a failed Run", false,
       Json{{"build", "success"}, {"test", "idle"}, {"run", "error"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json later = observations;
    later["history"] =
        c.run_first ? Json::array({failed_run, build_record}) : Json::array({build_record, failed_run});
    const Json decision = fixture::runtime_ui_members(later);
    EXPECT_EQ(decision["steps"], c.steps) << decision.dump();
    EXPECT_EQ(decision["built"], true) << decision.dump();
    EXPECT_EQ(decision["fix_error"]["available"], c.repair) << decision.dump();
    EXPECT_EQ(decision["repair_required"], c.repair) << decision.dump();
  }
}

// A Java project that holds a .jar (a real one, made with javac and jar): a Build that fails on a
// class from that jar, which no standard step puts on the class path, is offered no repair, and the
// decision names the class and the jar. Any other failure of the same project is the code's own and
// is offered its repair as in a project without jars: a syntax error in a stub source, a class of the
// project's own used without its import; a source that is not UTF-8 is named as the cause, with what
// to do. Real Builds, with javac.
TEST(FullTurnRecords, AJavaFailureIsPutOnTheProjectsJarOnlyWhereItsErrorsUseAClassOfIt) {
  const std::string main_java =
      "package app;\n"
      "\n"
      "import greet.Greeting;\n"
      "\n"
      "public class Main {\n"
      "    public static void main(String[] args) {\n"
      "        System.out.println(Greeting.of(\"Java\"));\n"
      "    }\n"
      "}\n";
  const std::string plain_main =
      "package app;\n\npublic class Main {\n    public static void main(String[] args) {\n"
      "        System.out.println(\"hello\");\n    }\n}\n";
  const std::string own_class_without_import =
      "package app;\n\npublic class Main {\n    public static void main(String[] args) {\n"
      "        System.out.println(new Helper());\n    }\n}\n";
  const std::string helper = "package util;\n\npublic class Helper {}\n";
  const std::string jar = fixture::java_archive(
      {{"greet/Greeting.java",
        "package greet;\n\npublic class Greeting {\n    public static String of(String name) {\n"
        "        return \"Hello \" + name;\n    }\n}\n"}});
  // Whatever a failed Build says, the steps it keeps off are still named with their reasons.
  const std::string kept_off = " · Test: " + std::string(runtime::kJavaMainMissing) +
                               " · Run: ยังไม่มี Build ที่ผ่านตั้งแต่เปิดโปรเจกต์หรือกด Stop · Run เริ่ม "
                               "target/kovra-java/app/Main.class ที่ Build สร้าง กด Build ก่อน";
  const std::string offered = "Build ไม่ผ่าน · กด แก้ Error เพื่อส่ง Output ให้ Kovra ซ่อม" + kept_off;
  struct Case {
    const char* name;
    fixture::SampleFiles files;
    bool repair;
    std::string message;
  };
  const Case cases[] = {
      {"with lib/greet.jar, using its class",
       {{"src/app/Main.java", main_java}, {"lib/greet.jar", jar}},
       false,
       "Build ไม่ผ่าน · Error ใช้ greet ซึ่งมีใน lib/greet.jar และอีก 1 รายการจากไฟล์ .jar" +
           std::string(kJarClassesNotOnClassPath)},
      {"without a jar", {{"src/app/Main.java", main_java}}, true, offered},
      {"with the jar, a syntax error in a stub source",
       {{"src/app/Main.java", plain_main},
        {"src/app/Stub.java", "package app;\n\nclass Stub {\n    void f() { int y = }\n}\n"},
        {"lib/greet.jar", jar}},
       true,
       offered},
      {"with the jar, a class of the project's own used without its import",
       {{"src/app/Main.java", own_class_without_import},
        {"src/util/Helper.java", helper},
        {"lib/greet.jar", jar}},
       true,
       offered},
      {"with the jar, a source that is not UTF-8",
       {{"src/app/Main.java", plain_main},
        {"src/app/Stock.java",
         "package app;\n\n// Gr\xe4"
         "bsch's list\nclass Stock {}\n"},
        {"lib/greet.jar", jar}},
       false,
       "Build ไม่ผ่าน · Error อยู่ใน src/app/Stock.java ซึ่งไม่ได้ส่งให้ Kovra เพราะไม่ใช่ข้อความ UTF-8 · แก้ Error ของ "
       "Kovra มองไม่เห็นไฟล์นี้ จึงซ่อมไม่ได้และไม่เสนอ · " +
           std::string(kJavaNotUtf8What) + " แล้วกด Build อีกครั้ง"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario scenario(c.files);
    const std::string run_id = core::new_uuid_v4();
    const std::uint64_t run = start_run(scenario, run_id, "build");
    auto [ran, result] = scenario.page->reply(run);
    ASSERT_TRUE(ran) << result.dump();
    ASSERT_NE(result["exitCode"], 0) << result.dump();

    auto [decided, decision] =
        scenario.call("runtime_ui_decision",
                      {{"projectId", scenario.project_id()}, {"runId", run_id}, {"outputComplete", true}});
    ASSERT_TRUE(decided) << decision.dump();
    expect_page_reads_decision(decision);
    EXPECT_EQ(decision["steps"]["build"], "error") << decision.dump();
    EXPECT_EQ(decision["fix_error"]["available"], c.repair) << decision.dump() << "\n"
                                                            << output_of(scenario, run);
    EXPECT_EQ(decision["repair_required"], c.repair) << decision.dump();
    EXPECT_EQ(decision["message"], c.message) << decision.dump();
  }
}

// What a Test writes into the project (a report under resources/out/) is its output, not an edit: the
// Build before it still holds for the sources. A source edited after it makes the Build stale again.
// Real Build and Test runs of a Python project whose test writes the report.
TEST(FullTurnRecords, WhatATestWritesLeavesTheBuildBuiltAndASourceEditDoesNot) {
  const std::string report_test =
      "import unittest\n"
      "from pathlib import Path\n"
      "\n"
      "\n"
      "class ReportTest(unittest.TestCase):\n"
      "    def test_writes_its_report(self):\n"
      "        out = Path(__file__).resolve().parents[1] / \"resources\" / \"out\"\n"
      "        out.mkdir(parents=True, exist_ok=True)\n"
      "        (out / \"report.xml\").write_text(\"<report passed=\\\"2\\\"/>\\n\")\n";
  struct Case {
    const char* name;
    std::optional<std::pair<std::string, std::string>> edit_after_test;
    bool built;
    Json steps;
  };
  const Case cases[] = {
      {"the Test wrote its report", std::nullopt, true,
       Json{{"build", "success"}, {"test", "success"}, {"run", "idle"}}},
      {"a source edited after the Test",
       std::pair<std::string, std::string>{"app.py", std::string(fixture::kSamplePythonApp) + "# edited\n"},
       false, Json{{"build", "idle"}, {"test", "idle"}, {"run", "idle"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario scenario(with_file(fixture::sample_python_project(), "tests/test_report.py", report_test));
    for (const char* action : {"build", "test"}) {
      SCOPED_TRACE(action);
      const std::uint64_t run = start_run(scenario, core::new_uuid_v4(), action);
      auto [ran, ended] = scenario.page->reply(run);
      ASSERT_TRUE(ran) << ended.dump();
      ASSERT_EQ(ended["exitCode"], 0) << output_of(scenario, run);
    }
    ASSERT_TRUE(scenario.project.exists("resources/out/report.xml"));
    if (c.edit_after_test) scenario.project.write(c.edit_after_test->first, c.edit_after_test->second);
    const Json decision = decision_read_by_page(scenario);
    EXPECT_EQ(decision["built"], c.built) << decision.dump();
    EXPECT_EQ(decision["steps"], c.steps) << decision.dump();
  }
}

// Requirements the installer cannot take (an editable install): never ready, no install offered, the
// reader's own refusal as the message, and an install asked for anyway is refused with it.
TEST(FullTurnRecords, RequirementsTheInstallerCannotTakeAreNeverReadyAndOfferNoInstall) {
  Scenario scenario(with_file(fixture::sample_python_project(), "requirements.txt", "-e .\n"));
  Json reply = scenario.requirements("build");
  EXPECT_EQ(reply["ready"], false) << reply.dump();
  EXPECT_EQ(reply["install_available"], false) << reply.dump();
  EXPECT_EQ(reply["message"], runtime::kRequirementsUnsupportedLine) << reply.dump();
  EXPECT_FALSE(reply.contains("installation_guidance")) << reply.dump();
  auto [installed, refusal] =
      scenario.page->reply(start_run(scenario, core::new_uuid_v4(), "build", /*install=*/true));
  EXPECT_FALSE(installed) << refusal.dump();
  // Refused once the service had answered: the record says so.
  EXPECT_EQ(refusal["message"], runtime::kRequirementsUnsupportedLine) << refusal.dump();
  EXPECT_EQ(refusal["body"]["reach_diagnostic"]["service_answered"], true) << refusal.dump();
  EXPECT_FALSE(scenario.project.exists("target"));

  // The planner refuses every step of such a project: none is offered, and the message says why.
  const Json decision = decision_read_by_page(scenario);
  for (const char* off : {"build", "test", "run", "pipeline"})
    EXPECT_EQ(decision["actions"][off], false) << off;
  EXPECT_EQ(decision["message"], "Build/Test/Run: " + std::string(runtime::kPythonRequirementsUnsupported) +
                                     " · " + std::string(runtime::kRequirementsUnsupportedLine))
      << decision.dump();
  for (const char* step : {"build", "test", "run"})
    expect_left_off_with_reason(scenario, step, decision["message"]);
}

// Whether this program reaches nothing but loopback: its network namespace has no interface but "lo".
bool only_loopback() {
  std::ifstream devices("/proc/net/dev");
  std::string line;
  std::vector<std::string> names;
  while (std::getline(devices, line)) {
    const auto colon = line.find(':');
    const auto start = line.find_first_not_of(' ');
    if (colon != std::string::npos && start < colon) names.push_back(line.substr(start, colon - start));
  }
  return names == std::vector<std::string>{"lo"};
}

// A pinned package from the public package index, which this program cannot reach (it runs in a
// network namespace of its own): the install fails, and the next check names the index and the
// cause in its message and its installation failure. Nothing half-installed counts as ready: the
// check stays not ready and Build is refused.
TEST(FullTurnRecords, APinnedPackageWhoseIndexCannotBeReachedSaysWhichIndexAndWhy) {
  ASSERT_TRUE(only_loopback()) << "run this program under tests/wrappers/offline.sh";
  Scenario scenario(with_file(fixture::sample_python_project(), "requirements.txt", "requests==2.31.0\n"));
  Json offer = scenario.requirements("build");
  EXPECT_EQ(offer["install_available"], true) << offer.dump();
  EXPECT_EQ(offer["installation_guidance"]["packages"],
            Json::parse(R"([{"name": "requests", "required_version": "==2.31.0"}])"))
      << offer.dump();

  const std::uint64_t install = start_run(scenario, core::new_uuid_v4(), "build", /*install=*/true);
  auto [ended, result] = scenario.page->reply(install);
  ASSERT_TRUE(ended) << result.dump();
  EXPECT_EQ(result["status"], "COMPLETED") << result.dump();
  EXPECT_EQ(result["exitCode"], 1) << output_of(scenario, install);

  const std::string said =
      "Kovra Python dependencies ยังไม่ได้ติดตั้ง: ติดต่อ package index https://pypi.org/simple ไม่ได้ · "
      "หาชื่อเครื่อง pypi.org ไม่พบ (name not resolved) · ตรวจการเชื่อมต่อเครือข่ายแล้วลองติดตั้งอีกครั้ง";
  EXPECT_NE(output_of(scenario, install).find(said + "\n"), std::string::npos)
      << output_of(scenario, install);
  Json failed = scenario.requirements("build");
  EXPECT_EQ(failed["ready"], false) << failed.dump();
  EXPECT_EQ(failed["install_available"], true) << failed.dump();
  EXPECT_EQ(failed["message"], std::string(runtime::kPythonEnvironmentInstallFailed) + " · " + said)
      << failed.dump();
  EXPECT_EQ(failed["installation_failure"]["code"], "PYTHON_DEPENDENCY_INSTALL_FAILED") << failed.dump();
  EXPECT_TRUE(failed["installation_failure"]["message"].get<std::string>().ends_with(said + "\n"))
      << failed.dump();

  auto [built, refusal] = scenario.page->reply(start_run(scenario, core::new_uuid_v4(), "build"));
  EXPECT_FALSE(built) << refusal.dump();
  EXPECT_EQ(refusal["message"], runtime::kPythonDependenciesNotReady) << refusal.dump();
  EXPECT_EQ(refusal["body"]["reach_diagnostic"]["service_answered"], true) << refusal.dump();

  // The panel is not told that Test and Run are ready: they stay off with the planner's refusal and
  // what the install said last, while Build, whose press opens the install again, stays on.
  const Json decision = decision_read_by_page(scenario);
  EXPECT_EQ(decision["actions"]["build"], true) << decision.dump();
  for (const char* off : {"test", "run", "pipeline"}) EXPECT_EQ(decision["actions"][off], false) << off;
  EXPECT_EQ(decision["message"],
            "ต้องติดตั้ง dependencies ก่อน · กด Build เพื่อเปิดหน้าติดตั้งของโปรเจกต์ Python · "
            "Test/Run: " +
                std::string(runtime::kPythonDependenciesNotReady) + " · " + said)
      << decision.dump();
  for (const char* step : {"test", "run"}) expect_left_off_with_reason(scenario, step, decision["message"]);
}

// The line a failed run points at, found in the form each kind's tools print it (the outputs as the
// tools write them, the project at /home/u/p), and the name the output says was never defined; the
// repair then takes that line out of the file.
TEST(FullTurnRecords, TheFailingLineIsFoundInEveryFormTheKindsPrint) {
  const Json files = Json::array({{{"path", "src/index.ts"}},
                                  {{"path", "src/add.cpp"}},
                                  {{"path", "src/Main.java"}},
                                  {{"path", "src/main.rs"}},
                                  {{"path", "src/main.js"}},
                                  {{"path", "src/app.py"}}});
  const struct {
    const char* tool;
    std::string output;
    std::string path;  // empty: no line is named
    std::size_t line;
    std::optional<std::string> undefined;
  } cases[] = {
      {"tsc", "\n> build\n> tsc\n\nsrc/index.ts(3,1): error TS2304: Cannot find name 'oops'.\n",
       "src/index.ts", 3, "oops"},
      {"g++",
       "src/add.cpp: In function 'int add(int, int)':\nsrc/add.cpp:2:3: error: expected ';' before '}' "
       "token\n",
       "src/add.cpp", 2, std::nullopt},
      {"clang", "src/add.cpp:4:10: error: use of undeclared identifier 'oops'\n", "src/add.cpp", 4,
       std::nullopt},
      {"javac", "src/Main.java:3: error: not a statement\n        oops;\n        ^\n1 error\n",
       "src/Main.java", 3, std::nullopt},
      {"rustc",
       "error[E0425]: cannot find value `oops` in this scope\n --> src/main.rs:2:5\n  |\n2 |     oops;\n  |  "
       "   ^^^^ "
       "not found in this scope\n",
       "src/main.rs", 2, "oops"},
      {"node",
       "/home/u/p/src/main.js:1\noops\n^\n\nReferenceError: oops is not defined\n    at Object.<anonymous> "
       "(/home/u/p/src/main.js:1:1)\n    at Module._compile (node:internal/modules/cjs/loader:1364:14)\n",
       "src/main.js", 1, "oops"},
      {"python",
       "Traceback (most recent call last):\n  File \"/home/u/p/src/app.py\", line 1, in <module>\n    "
       "oops\nNameError: "
       "name 'oops' is not defined\n",
       "src/app.py", 1, "oops"},
      // Another file whose name ends like a project file's, and a line number that is no line.
      {"none", "lib/xsrc/main.js:4:1 and src/main.js(0,1) and src/main.js(2)\n", "", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    const std::optional<fixture::FailingLine> found = fixture::failing_line(c.output, files);
    if (c.path.empty()) {
      EXPECT_FALSE(found.has_value()) << found->path << ":" << found->line;
      continue;
    }
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->path, c.path);
    EXPECT_EQ(found->line, c.line);
    EXPECT_EQ(fixture::undefined_name(c.output), c.undefined);
  }
  // The name alone on its line goes with the line.
  EXPECT_EQ(fixture::mend_failing_line("src/index.ts",
                                       "import { g } from \"./g\";\n\noops\nconsole.log(g());\n", 3, "oops"),
            "import { g } from \"./g\";\n\nconsole.log(g());\n");
}

TEST(FullTurnRecords, AFailedRunIsOfferedForRepairAndTheRepairTurnMendsWhatTheOutputPointsAt) {
  // Each program broken as a newcomer breaks it: a name that was never defined, on a line of its own
  // (inside the function for Rust, where a statement must stand); the repair gives back the program
  // as it was, and it runs.
  const struct {
    const char* name;
    fixture::SampleFiles files;
    std::string path;
    std::string broken;  // the file's text with the bad line
    std::string error;   // what the failed Run printed
    std::string ran;     // what the mended Run prints
  } cases[] = {
      {"Python", fixture::sample_python_project(), "app.py",
       "oops\n" + std::string(fixture::kSamplePythonApp), "NameError", "tick"},
      {"Node", fixture::sample_node_project(), "src/main.js",
       "oops\nconst greeting = require(\"./greeting\");\nconsole.log(greeting(\"Node\"));\n",
       "ReferenceError", "hello Node"},
      {"Rust", fixture::sample_rust_project(), "src/main.rs",
       "fn main() {\n    oops;\n    println!(\"{}\", kovra_rust_demo::greeting(\"Rust\"));\n}\n",
       "cannot find value", "hello Rust"},
      // The same name as the start of a line that holds more: only the name goes.
      {"Python, the name glued to a comment", fixture::sample_python_project(), "app.py",
       "oops" + std::string(fixture::kSamplePythonApp), "NameError", "tick"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture::SampleFiles files = c.files;
    std::string original;
    for (auto& [path, text] : files) {
      if (path != c.path) continue;
      original = text;
      text = c.broken;
    }
    ASSERT_FALSE(original.empty());
    Scenario scenario(files);
    // The repair of a Cargo package is built and tested in a copy first, with the user's consent.
    scenario.page->app.confirm_answer = true;
    const std::string project_id = scenario.project_id();
    const std::string run_id = core::new_uuid_v4();
    const std::uint64_t run = start_run(scenario, run_id);
    auto [ran, result] = scenario.page->reply(run);
    ASSERT_TRUE(ran) << result.dump();
    EXPECT_EQ(result["status"], "COMPLETED");
    EXPECT_NE(result["exitCode"], 0);
    const std::string output = output_of(scenario, run);
    ASSERT_NE(output.find(c.error), std::string::npos) << output;

    auto [decided, decision] = scenario.call(
        "runtime_ui_decision", {{"projectId", project_id}, {"runId", run_id}, {"outputComplete", true}});
    ASSERT_TRUE(decided) << decision.dump();
    expect_page_reads_decision(decision);
    EXPECT_EQ(decision["fix_error"]["available"], true) << decision.dump();
    EXPECT_EQ(decision["repair_required"], true);
    EXPECT_EQ(decision["steps"]["run"], "error");

    // The page sends the offer's prefix, the run's output and its suffix as the repair turn's message.
    const Json fix = decision["fix_error"];
    const Json repaired =
        scenario.chat_turn(fix["prefix"].get<std::string>() + output + fix["suffix"].get<std::string>());
    EXPECT_EQ(member_at(repaired, "/desktop_health/apply_allowed"), true) << repaired.dump();
    const Json applied = scenario.apply_proposal(repaired);
    EXPECT_EQ(member_at(applied, "/status"), "APPLIED") << applied.dump();
    EXPECT_EQ(member_at(applied, "/sourceCheck/status"), "PASSED") << applied.dump();
    EXPECT_EQ(scenario.project.read(c.path), original);

    // The mended program runs again and prints what it should; the endless one is stopped.
    const std::string again = core::new_uuid_v4();
    const std::uint64_t second = start_run(scenario, again);
    EXPECT_TRUE(wait_for_run_message(scenario, second, [&](const Json& message) {
      return message["kind"] == "output" &&
             message["text"].get<std::string>().find(c.ran) != std::string::npos;
    }));
    scenario.call("stop_runtime", {{"runId", again}});
    auto [ended, last] = scenario.page->reply(second);
    ASSERT_TRUE(ended) << last.dump();
    EXPECT_TRUE(last["status"] == "STOPPED" || (last["status"] == "COMPLETED" && last["exitCode"] == 0))
        << last.dump() << output_of(scenario, second);
  }
}

TEST(FullTurnRecords, ARepairWhoseCheckFailsSaysWhatTheUserCanDoNext) {
  // A stray word before the program's function: rustc points at the line after it, which holds no
  // undefined name, so the repair can only turn that line into a comment, and its build fails.
  fixture::SampleFiles files = fixture::sample_rust_project();
  files[2].second = "oops\n" + files[2].second;
  Scenario scenario(files);
  scenario.page->app.confirm_answer = true;
  const std::string run_id = core::new_uuid_v4();
  const std::uint64_t run = start_run(scenario, run_id);
  ASSERT_TRUE(scenario.page->reply(run).first);
  const std::string output = output_of(scenario, run);
  auto [decided, decision] =
      scenario.call("runtime_ui_decision",
                    {{"projectId", scenario.project_id()}, {"runId", run_id}, {"outputComplete", true}});
  ASSERT_TRUE(decided) << decision.dump();
  const Json fix = decision["fix_error"];
  ASSERT_EQ(fix["available"], true) << decision.dump();
  const Json repaired =
      scenario.chat_turn(fix["prefix"].get<std::string>() + output + fix["suffix"].get<std::string>());
  EXPECT_EQ(member_at(repaired, "/desktop_health/status"), "FAILED") << repaired.dump();
  EXPECT_NE(member_at(repaired, "/desktop_health/apply_allowed"), true) << repaired.dump();
  // The page shows the verdict's message under the answer: it names the next step.
  EXPECT_EQ(member_at(repaired, "/desktop_health/message"), fixture::proposal_check_failed_message("build"))
      << repaired.dump();
}

TEST(FullTurnRecords, AStaticSitesPageIsReviewedAssetByAssetAndOpened) {
  Scenario scenario(fixture::sample_static_site());
  const std::string run_id = core::new_uuid_v4();
  const std::uint64_t run = scenario.start("start_runtime", {{"runId", run_id},
                                                             {"projectId", scenario.project_id()},
                                                             {"action", "run"},
                                                             {"args", Json::array()},
                                                             {"inputId", nullptr},
                                                             {"onEvent", nullptr}});
  Json check;
  ASSERT_TRUE(wait_for_run_message(scenario, run, [&check](const Json& message) {
    if (message["kind"] != "web_check") return false;
    check = Json::parse(message["text"].get<std::string>());
    return true;
  })) << Json(scenario.channel(run)).dump();
  EXPECT_EQ(check["status"], "PASSED") << check.dump();
  EXPECT_EQ(check["checked_assets"], 1) << check.dump();
  // The page was opened (this window has no browser, so the opening is told as failed).
  EXPECT_TRUE(wait_for_run_message(scenario, run, [](const Json& message) {
    return message["kind"] == "preview" && message.contains("url") && message["url"].is_string();
  }));
  EXPECT_TRUE(scenario.call("stop_runtime", {{"runId", run_id}}).first);
  auto [stopped, ended] = scenario.page->reply(run);
  ASSERT_TRUE(stopped) << ended.dump();
  EXPECT_EQ(ended["status"], "STOPPED");
}

}  // namespace
}  // namespace kovra::app::testing
