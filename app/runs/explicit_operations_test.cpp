// The operation list a runtime grant carries: its format and count, the Python installation that
// only the user's separate request allows, the executor boundary of each step and the sub-project
// manifests that must have been captured.
#include "app/runs/explicit_operations.hpp"

#include <gtest/gtest.h>

#include <string>
#include "app/runs/not_sent_test.hpp"

namespace kovra::app {
namespace {

using core::Json;

// The plain valid step, with its manifest repeated in required_paths. FormatAndCount erases a
// member from a copy and repeats the original up to the limit, so it has to pass by itself or
// those refusals would prove nothing.
const Json kCppBuild = {{"tool", "cpp-build"},
                        {"arguments", Json::array()},
                        {"manifest", "main.cpp"},
                        {"required_paths", {"main.cpp"}}};
// Has the same shape as kCppBuild, so a refusal of this step comes from the request, the record or
// its neighbours and not from its format.
const Json kPythonInstall = {{"tool", "python-install"},
                             {"arguments", Json::array()},
                             {"manifest", "requirements.txt"},
                             {"required_paths", {"requirements.txt"}}};

// The manifest is also the only required path, so one string decides whether a case is about the
// root ("package.json") or a sub-project ("web/package.json").
Json node_build(const std::string& manifest) {
  return {{"tool", "npm"},
          {"arguments", {"run", "build"}},
          {"manifest", manifest},
          {"required_paths", {manifest}}};
}

// All entries are equal, so the sixteen-step case also shows that duplicates are accepted.
Json repeated(const Json& op, std::size_t count) {
  Json list = Json::array();
  for (std::size_t i = 0; i < count; ++i) list.push_back(op);
  return list;
}

// A plain Build of a project holding web/package.json, with nothing extra asked for.
Json plain_request() {
  // Every member is spelled out, and argument_count is an integer zero, so each case can change
  // exactly one thing. The one nested manifest, web/package.json, is what the sub-project cases
  // look up.
  return {{"action", "build"},
          {"current_files",
           {{{"path", "main.cpp"}, {"content_hash", "sha256:1"}},
            {{"path", "web/package.json"}, {"content_hash", "sha256:2"}}}},
          {"install_dependencies", false},
          {"pipeline", false},
          {"argument_count", 0},
          {"has_input", false}};
}

// The separate dependency installation the user picked, and the service's grant of it.
Json install_request() {
  // Differs from the plain request in this flag alone; the untouched false and 0 values are
  // themselves conditions for the install to be accepted.
  Json request = plain_request();
  request["install_dependencies"] = true;
  return request;
}
// Both members count: the cases below turn off the first and change the second, and each change
// alone is refused.
const Json kInstallRecord = {{"install_dependencies", true}, {"recipe", "PYTHON_DEPENDENCIES_V1"}};

// An empty string means accepted. For a refusal, not_sent_refusal also checks the error's code,
// outcome, status and body, so every refused case covers those too.
std::string refusal_of(const Json& request, const Json& record, const Json& operations) {
  return testing::not_sent_refusal(check_explicit_operations(request, record, operations));
}

struct Case {
  const char* name;
  Json request;
  Json record;
  Json operations;
  // A view, so the text must outlive the case: use string literals or the header's constants, not
  // a temporary string.
  std::string_view refusal;  // empty: accepted
};

void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // EXPECT instead of ASSERT lets the remaining cases run after a failure; the trace above tells
    // which one failed.
    EXPECT_EQ(refusal_of(c.request, c.record, c.operations), std::string(c.refusal));
  }
}

// Pins both ends of the range: 0 and 17 steps are refused, 1 and 16 pass. An empty list is well
// formed and so gets the count refusal, while null or a bare object gets the format refusal.
TEST(ExplicitOperations, FormatAndCount) {
  Json missing_key = kCppBuild;
  missing_key.erase("required_paths");
  run_cases({
      {"missing member (null)", plain_request(), Json::object(), nullptr, kInvalidOperationFormat},
      {"an object, not a list", plain_request(), Json::object(), kCppBuild, kInvalidOperationFormat},
      {"an operation without required_paths", plain_request(), Json::object(), Json::array({missing_key}),
       kInvalidOperationFormat},
      {"a number where a text belongs", plain_request(), Json::object(),
       Json::array({Json{{"tool", 7},
                         {"arguments", Json::array()},
                         {"manifest", "main.cpp"},
                         {"required_paths", {"main.cpp"}}}}),
       kInvalidOperationFormat},
      {"empty", plain_request(), Json::object(), Json::array(), kInvalidOperationCount},
      {"one", plain_request(), Json::object(), repeated(kCppBuild, 1), ""},
      {"sixteen", plain_request(), Json::object(), repeated(kCppBuild, 16), ""},
      {"seventeen", plain_request(), Json::object(), repeated(kCppBuild, 17), kInvalidOperationCount},
  });
}

// Starts from the one accepted combination and breaks a single condition per case, so each
// condition is shown to be necessary. The last case is the reverse: an install grant whose only
// step is a build gets its own message.
TEST(ExplicitOperations, PythonInstallOnlyAsTheUsersSeparateBuild) {
  // Works on its own copy of the request. A discarded value serves as the mark for "remove this
  // key", because null would be a value that can be stored.
  const auto with = [](Json request, const char* key, Json value) {
    if (value.is_discarded()) {
      request.erase(key);
    } else {
      request[key] = std::move(value);
    }
    return request;
  };
  Json other_recipe = kInstallRecord;
  other_recipe["recipe"] = "OTHER";
  Json record_not_asked = kInstallRecord;
  record_not_asked["install_dependencies"] = false;
  // Json::array is spelled out because braces around a single Json can copy it instead of wrapping
  // it in a list.
  const Json alone = Json::array({kPythonInstall});
  // The 0.0 case matters because JSON comparison calls 0.0 equal to 0; a check by value alone
  // would let it through. Likewise a missing has_input must not be read as false.
  run_cases({
      {"alone, as requested", install_request(), kInstallRecord, alone, ""},
      {"with a second operation", install_request(), kInstallRecord, Json::array({kPythonInstall, kCppBuild}),
       kPythonInstallNotRequested},
      {"the user did not ask", plain_request(), kInstallRecord, alone, kPythonInstallNotRequested},
      {"the record does not grant it", install_request(), record_not_asked, alone,
       kPythonInstallNotRequested},
      {"another recipe", install_request(), other_recipe, alone, kPythonInstallNotRequested},
      {"for a Test", with(install_request(), "action", "test"), kInstallRecord, alone,
       kPythonInstallNotRequested},
      {"inside a pipeline", with(install_request(), "pipeline", true), kInstallRecord, alone,
       kPythonInstallNotRequested},
      {"with application arguments", with(install_request(), "argument_count", 1), kInstallRecord, alone,
       kPythonInstallNotRequested},
      {"argument count 0.0", with(install_request(), "argument_count", 0.0), kInstallRecord, alone,
       kPythonInstallNotRequested},
      {"with program input", with(install_request(), "has_input", true), kInstallRecord, alone,
       kPythonInstallNotRequested},
      {"input not said", with(install_request(), "has_input", Json(Json::value_t::discarded)), kInstallRecord,
       alone, kPythonInstallNotRequested},
      {"the install recipe for a build step", install_request(), kInstallRecord, Json::array({kCppBuild}),
       kPythonRecipeMismatch},
  });
}

TEST(ExplicitOperations, EveryStepInsideTheBoundaryAndTheCapturedInventory) {
  // The tool and manifest fit together here; the argument is what the static HTML message is
  // about.
  Json bad_site = {{"tool", "static-html"},
                   {"arguments", {"--port"}},
                   {"manifest", "index.html"},
                   {"required_paths", {"index.html"}}};
  Json shell = {{"tool", "sh"},
                {"arguments", {"-c", "true"}},
                {"manifest", "main.cpp"},
                {"required_paths", {"main.cpp"}}};
  // An empty list, not a missing member, so the cases using it test the lookup of a manifest and
  // not the request's shape.
  Json no_files = plain_request();
  no_files["current_files"] = Json::array();
  // The unacceptable shell step stands second, behind a valid one, to show that checking goes on
  // past the first step. With no captured files, "web/package.json" is refused but "package.json"
  // passes, so the lookup applies only to manifests below the root.
  run_cases({
      {"the second step leaves the boundary", plain_request(), Json::object(),
       Json::array({kCppBuild, shell}), "Server operation violates executor boundary"},
      {"a static site with arguments", plain_request(), Json::object(), Json::array({bad_site}),
       "Invalid static HTML operation"},
      {"a captured sub-project", plain_request(), Json::object(),
       Json::array({node_build("web/package.json")}), ""},
      {"a sub-project that was not captured", plain_request(), Json::object(),
       Json::array({node_build("app/package.json")}), kSubprojectNotCaptured},
      {"no captured files", no_files, Json::object(), Json::array({node_build("web/package.json")}),
       kSubprojectNotCaptured},
      {"the root manifest needs no entry", no_files, Json::object(),
       Json::array({node_build("package.json")}), ""},
  });
}

}  // namespace
}  // namespace kovra::app
