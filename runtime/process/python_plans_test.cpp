// Python plans on the real interpreter, through the real runner, and the service's environment
// contract checked against facts the collector gathered from a real folder.
#include <gtest/gtest.h>

#include <filesystem>

#include "runtime/kinds/tool_lookup.hpp"
#include "runtime/process/runner.hpp"
#include "runtime/process/standard_native.hpp"
#include "runtime/python/python_operations_fixture_test.hpp"

namespace kovra::runtime {
namespace {

// ---- The command line on the real interpreter ---------------------------------------------------

// The planned command goes through the real runner and the real executor with the machine's
// python3 copied in as the venv interpreter. The environment has this project's owner record but was
// never sealed (its receipt is empty), so the executor accepts the root, binding and requirements hash it is
// given and stops only at the receipt.
TEST_F(PythonOperations, PlannedBuildReachesTheExecutorsOwnChecks) {
  auto launcher = find_python_launcher(project_.path());
  ASSERT_TRUE(launcher.has_value()) << launcher.error();
  const std::string interpreter = project_.file(std::string(kPythonInterpreterPath));
  std::filesystem::copy_file(std::filesystem::canonical(launcher->program), interpreter,
                             std::filesystem::copy_options::overwrite_existing);
  project_.write(std::string(kPythonOwnerRecordPath),
                 Json{{"authority", "KOVRA_PYTHON_ENVIRONMENT_V1"},
                      {"project_binding", compute_project_binding(project_.path())}}
                     .dump());
  project_.write(std::string(kPythonReceiptPath), "{}");

  auto command = plan(Action::Build);
  ASSERT_TRUE(command.has_value()) << command.error();
  process::StopFlag stop{false};
  process::StdinSlot stdin_slot;
  std::string err;
  auto result = process::run_process_tree(std::move(*command), stop, stdin_slot,
                                          [&](std::string_view stream, std::string_view text) {
                                            if (stream == "stderr") err += text;
                                            return false;
                                          });
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->status, process::RunStatus::Completed);
  EXPECT_EQ(result->exit_code, 1);
  EXPECT_NE(err.find("Kovra Python environment: PYTHON_ENVIRONMENT_RECEIPT_STALE"), std::string::npos) << err;
}

// ---- Contract check -----------------------------------------------------------------------------

class PythonContract : public ::testing::Test {
 protected:
  Json request() {
    auto space = open_project_root(project_.path());
    EXPECT_TRUE(space.has_value()) << space.error();
    auto facts = collect_standard_facts(*space);
    EXPECT_TRUE(facts.has_value()) << facts.error();
    auto snapshot = scan_project_space(*space);
    EXPECT_TRUE(snapshot.has_value()) << snapshot.error();
    Json files = Json::array();
    if (snapshot) {
      for (const auto& file : snapshot->manifest) {
        files.push_back(Json{{"path", file.path}, {"content_hash", file.content_hash}});
      }
    }
    files.push_back(Json{{"path", 7}});  // skipped, as any element that is not a pair
    return Json{{"current_files", files},
                {"runtime_facts", {{"observations", {{"standard", facts.value_or(Json())}}}}}};
  }

  fixture::Folder project_;
};

const Json kSameContract = {{"python_environment_contract", "KOVRA_PYTHON_ENVIRONMENT_V1"},
                            {"python_run_policy", "SNAPSHOT_NO_FLASK_RELOADER_OR_DEBUGGER_V1"}};

TEST_F(PythonContract, PythonProjectWithRequirementsNeedsTheSameContract) {
  project_.write("main.py", "print('hi')\n");
  project_.write("requirements.txt", "flask==3.0\n");
  const Json sent = request();
  EXPECT_EQ(python_environment_contract(sent, kSameContract), nullopt);

  Json other_policy = kSameContract;
  other_policy["python_run_policy"] = "SNAPSHOT_V2";
  Json other_contract = kSameContract;
  other_contract["python_environment_contract"] = "KOVRA_PYTHON_ENVIRONMENT_V2";
  Json missing_policy = kSameContract;
  missing_policy.erase("python_run_policy");
  for (const Json& record : {other_policy, other_contract, missing_policy, Json::object(), Json(nullptr)}) {
    EXPECT_EQ(python_environment_contract(sent, record), std::string(kPythonRuntimeVersionMismatch))
        << record.dump();
  }
}

TEST_F(PythonContract, OtherProjectsAndUnreadableRequestsAreNotChecked) {
  project_.write("main.py", "print('hi')\n");
  EXPECT_EQ(python_environment_contract(request(), Json::object()), nullopt);  // no requirements.txt

  project_.write("requirements.txt", "flask==3.0\n");
  std::filesystem::remove(project_.file("main.py"));
  project_.write("main.cpp", "int main() { return 0; }\n");
  EXPECT_EQ(python_environment_contract(request(), Json::object()), nullopt);  // a C++ project

  project_.write("main.py", "print('hi')\n");
  std::filesystem::remove(project_.file("main.cpp"));
  Json sent = request();
  Json no_files = sent;
  no_files["current_files"] = Json::object();
  EXPECT_EQ(python_environment_contract(no_files, Json::object()), nullopt);
  Json no_facts = sent;
  no_facts.erase("runtime_facts");  // read as null: the standard project cannot be read
  EXPECT_EQ(python_environment_contract(no_facts, Json::object()), nullopt);
  EXPECT_EQ(python_environment_contract(sent, Json::object()), std::string(kPythonRuntimeVersionMismatch));
}

}  // namespace
}  // namespace kovra::runtime
