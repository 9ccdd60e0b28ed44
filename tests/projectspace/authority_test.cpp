// Authority decisions and the saved-project source check against the loopback fixture service.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>

#include "app/plans/source_check.hpp"
#include "core/hash.hpp"
#include "core/ids.hpp"
#include "tests/projectspace/harness.hpp"
#include "tests/projectspace/non_sources.hpp"

namespace kovra::app {
namespace {

using fixture::AuthorityBinding;
using fixture::AuthorityScript;
using testing::Harness;

// The one message expected for every kind of mismatch, so that an answer which breaks several
// rules or just one reads the same to the caller.
constexpr std::string_view kBindingRefused = "Server authority response binding ไม่ตรง";

// Each test has its own running service and its own project folder. A test scripts the service's
// next answers through the decide route, runs the client or the source check against it, and then
// looks at the result and at what the service recorded. Setting the route again replaces the
// script, which is how the table tests give each row its own answer.
class AuthorityTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service.start()); }

  // Built on first use because it needs the service's origin, which exists only after SetUp has
  // started the service. Later calls in the same test get the same harness.
  Harness& harness() {
    if (!harness_) harness_ = std::make_unique<Harness>(service.origin());
    return *harness_;
  }
  // Throws instead of asserting, since a fatal gtest assertion needs a function that returns void.
  // The exception still fails the test and carries the reason.
  runtime::ProjectSpace open_temp_project() {
    auto project = runtime::open_project_root(folder.root().string());
    if (!project) throw std::runtime_error(project.error());
    return *project;
  }

  // Members are destroyed in reverse order, so the harness goes first and the service it talks to
  // is still there while it does.
  fixture::FixtureService service;
  runtime::testing::TempProject folder;
  std::unique_ptr<Harness> harness_;
};

TEST_F(AuthorityTest, BoundRecordIsReturnedWithItsOwnMembersAndEachCallHasItsOwnRequest) {
  // The script adds command and url to the service's answer; both must come back as members of the
  // returned record itself.
  service.route(
      std::string(fixture::kAuthorityDecideRoute),
      fixture::authority_decide({.decision = {{"command", "OPEN"}, {"url", "http://127.0.0.1:5173/"}}}));
  auto connected = connected_client(*harness().api);
  ASSERT_TRUE(connected) << connected.error().message;
  // Non-ASCII text is sent and hashed as raw UTF-8, not as escapes.
  const core::Json observations{{"note", "ตรวจ ✓"}, {"n", 1}};
  // Two calls with equal arguments must leave two entries here. An id reused between them would
  // collapse to one and fail the size check below.
  std::set<std::string> request_ids;
  for (int i = 0; i < 2; ++i) {
    auto record = decide_authority(*connected, "project-a", "preview", observations);
    ASSERT_TRUE(record) << record.error().message;
    EXPECT_EQ((*record)["command"], "OPEN");
    EXPECT_EQ((*record)["url"], "http://127.0.0.1:5173/");
    request_ids.insert((*record)["request_id"].get<std::string>());
  }
  EXPECT_EQ(request_ids.size(), 2u);
  for (const auto& sent : service.requests()) {
    EXPECT_EQ(sent.path, fixture::kAuthorityDecideRoute);
    auto body = core::parse_json(sent.body);
    ASSERT_TRUE(body);
    // Compact, members in byte order, exactly the four members.
    EXPECT_EQ(sent.body, core::canonical(*body));
    // The text stops where the request id begins, as that differs on each call. It also fixes the
    // order: n comes before note, although the observations were built with note first.
    EXPECT_TRUE(sent.body.starts_with(
        R"({"kind":"preview","observations":{"n":1,"note":"ตรวจ ✓"},"project_id":"project-a","request_id":")"))
        << sent.body;
    EXPECT_TRUE(core::is_uuid((*body)["request_id"].get<std::string>()));
  }
}

// The request does reach the service here, yet the outcome reads not_sent, and the error carries
// neither HTTP status nor body. A refused binding is thus reported like refused input and not like
// a failed HTTP call.
TEST_F(AuthorityTest, EveryMismatchedBindingIsRefusedWithOneMessage) {
  // Each entry makes the service spoil the binding in one way: a wrong value, a value of the wrong
  // form, a hash over differently laid out text, or a member left out.
  const AuthorityBinding bindings[] = {
      AuthorityBinding::kWrongRequestHash,      AuthorityBinding::kHashOfPrettyText,
      AuthorityBinding::kSchemaVersionFraction, AuthorityBinding::kSchemaVersionText,
      AuthorityBinding::kWrongAuthority,        AuthorityBinding::kWrongProjectId,
      AuthorityBinding::kWrongRequestId,        AuthorityBinding::kMissingKind,
  };
  // One client serves all the rows, so a refused answer must not keep it from making the next
  // call.
  auto connected = connected_client(*harness().api);
  ASSERT_TRUE(connected);
  for (AuthorityBinding binding : bindings) {
    service.route(std::string(fixture::kAuthorityDecideRoute),
                  fixture::authority_decide({.binding = binding}));
    auto record =
        decide_authority(*connected, "project-a", "source_check", core::Json{{"files", core::Json::array()}});
    // The enum has no printed form of its own, so a failure names the row by its number.
    ASSERT_FALSE(record) << static_cast<int>(binding);
    EXPECT_EQ(record.error().code, "INVALID_INPUT");
    EXPECT_EQ(record.error().message, kBindingRefused);
    EXPECT_EQ(record.error().outcome, "not_sent");
    EXPECT_FALSE(record.error().status.has_value());
    EXPECT_FALSE(record.error().body.has_value());
  }
}

TEST_F(AuthorityTest, SourceCheckSendsCurrentSourcesAndSetsTheDesktopsOwnSnapshotHash) {
  // Thai text in the source shows that content travels unchanged, and the two lock files show
  // where the line between sent and unsent runs.
  folder.write("src/main.py", "print('สวัสดี')\n");
  folder.write("Cargo.lock", "# lock\n");
  folder.write("package-lock.json", "{}\n");
  // The service claims a snapshot hash and a verification source of its own. Both must be
  // overwritten in the result, since the desktop vouches for what was on disk.
  service.route(std::string(fixture::kAuthorityDecideRoute),
                fixture::authority_decide({.decision = {{"native_snapshot_hash", "sha256:from-the-service"},
                                                        {"verification_source", "SERVICE"}}}));
  const runtime::ProjectSpace project = open_temp_project();
  auto result = request_source_check(*harness().api, project, nullptr);
  ASSERT_TRUE(result) << result.error().message;

  // Nothing changes the folder during this test, so a second scan gives the same manifest, and the
  // expected hash can be computed from it.
  auto scan = runtime::scan_project_space(project);
  ASSERT_TRUE(scan);
  EXPECT_EQ((*result)["native_snapshot_hash"], source_snapshot_hash(scan->manifest));
  EXPECT_EQ((*result)["verification_source"], "SAVED_PROJECT");
  EXPECT_EQ((*result)["status"], "PASSED");

  const auto sent = service.requests();
  // Needed before sent[0] is read, and it shows that one check makes one request.
  ASSERT_EQ(sent.size(), 1u);
  const core::Json observations = core::parse_json(sent[0].body).value()["observations"];
  std::set<std::string> uris;
  // Collected into a set so that the comparison does not depend on the order in which files are
  // sent.
  for (const auto& file : observations["files"]) uris.insert(file["uri"].get<std::string>());
  // Lock files are not sent; package-lock.json does not end in ".lock".
  EXPECT_EQ(uris, (std::set<std::string>{"package-lock.json", "src/main.py"}));
  for (const auto& file : observations["files"]) {
    if (file["uri"] == "src/main.py") {
      EXPECT_EQ(file["content"], "print('สวัสดี')\n");
    }
  }
  // Besides the contents, the request lists path and hash for each of the two files sent. The hash
  // is compared with one taken over the bytes read back from disk.
  ASSERT_EQ(observations["current_files"].size(), 2u);
  for (const auto& entry : observations["current_files"]) {
    EXPECT_EQ(entry["content_hash"], core::sha256_label(folder.read(entry["path"].get<std::string>())));
  }
}

// A result is accepted only when it is complete and shows that nothing was built and no provider
// was called. Every row is refused with the same error, whichever member is at fault.
TEST_F(AuthorityTest, IncompleteSourceCheckResultsAreRefused) {
  folder.write("main.py", "x = 1\n");
  const runtime::ProjectSpace project = open_temp_project();
  // Each row changes one member of an answer that would otherwise pass. Type and spelling count as
  // well as value: 0.0 equals zero but is refused as a number of attempts, and passed in lower
  // case is not PASSED.
  const std::pair<const char*, core::Json> cases[] = {
      {"status INCOMPLETE", {{"status", "INCOMPLETE"}}},
      {"status in lower case", {{"status", "passed"}}},
      {"build_test_executed missing", core::parse_json(R"({"build_test_executed":null})").value()},
      {"build_test_executed true", {{"build_test_executed", true}}},
      {"provider_attempts 1", {{"provider_attempts", 1}}},
      {"provider_attempts 0.0", {{"provider_attempts", 0.0}}},
      {"diagnostics missing", core::parse_json(R"({"diagnostics":null})").value()},
      {"diagnostics an object", {{"diagnostics", core::Json::object()}}},
      {"another command", {{"command", "SELECT_GENERATION"}}},
  };
  for (const auto& [name, decision] : cases) {
    service.route(std::string(fixture::kAuthorityDecideRoute),
                  fixture::authority_decide({.decision = nlohmann::json::parse(decision.dump())}));
    auto result = request_source_check(*harness().api, project, nullptr);
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error().code, "INVALID_INPUT") << name;
    EXPECT_EQ(result.error().message, kSourceCheckIncomplete) << name;
    EXPECT_EQ(result.error().outcome, "not_sent") << name;
  }
  // A FAILED check is a complete answer.
  service.route(
      std::string(fixture::kAuthorityDecideRoute),
      fixture::authority_decide({.decision = {{"status", "FAILED"}, {"diagnostics", {{{"line", 1}}}}}}));
  // FAILED with a diagnostic is returned as a result and not as an error, so the caller can show
  // what the service found.
  auto failed = request_source_check(*harness().api, project, nullptr);
  ASSERT_TRUE(failed) << failed.error().message;
  EXPECT_EQ((*failed)["status"], "FAILED");
}

// The hook runs once the service has the request and before it answers, so the edit falls between
// the sources that were sent and the look at the disk that follows the answer. Old and new text
// are both 6 bytes long, so a comparison of sizes alone would miss the change.
TEST_F(AuthorityTest, SavingAFileWhileTheServiceChecksVoidsAPassedResult) {
  folder.write("main.py", "x = 1\n");
  service.route(std::string(fixture::kAuthorityDecideRoute),
                fixture::authority_decide(
                    {.before_reply = [this](const nlohmann::json&) { folder.write("main.py", "x = 2\n"); }}));
  auto result = request_source_check(*harness().api, open_temp_project(), nullptr);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, kSourceChangedDuringCheck);
  EXPECT_EQ(result.error().outcome, "not_sent");
}

// `head`, then `line` as often as it takes to pass `bytes`, then `tail`: the shape of a vendored or
// generated file, written at run time rather than kept in the repository.
std::string grown(const std::string& head, const std::string& line, const std::string& tail,
                  std::size_t bytes) {
  // The size is tested before each added line, so the text ends at or less than one line above
  // bytes. An empty line would never end the loop if head is shorter than bytes.
  std::string text = head;
  while (text.size() < bytes) text += line;
  // The tail is not counted. For the vendor.min.js row, 13 bytes of head and 100,000 lines of 20
  // bytes make 2,000,013, and the 8 byte tail brings the file to 2,000,021.
  return text + tail;
}

// A check answers for the sources it was sent. A source the scan leaves out, or a folder that may hold
// sources, is never sent: the verdict stays the service's, and the result names each beside it, as a
// file or a folder, with why. Such a source that changes during the check voids the result.
TEST_F(AuthorityTest, SourcesTheCheckCouldNotSeeAreNamedBesideTheServicesVerdict) {
  // make lays out the project for one row. unchecked is either one expected entry or an array of
  // them; the loop wraps a single one before comparing.
  struct Case {
    const char* name;
    std::function<void(runtime::testing::TempProject&)> make;
    core::Json unchecked;
  };
  // Whether Build, Test and Run take it all the same: a file too large or not UTF-8, or a name only
  // Windows refuses, lies in the project like any other; a link, a mount and a name no command may
  // carry do not.
  const auto unsent_file = [](const char* path, const char* reason, bool built) {
    return core::Json{{"path", path}, {"kind", "file"}, {"reason", reason}, {"built", built}};
  };
  const auto unsent_folder = [](const char* path, const char* reason, bool built) {
    return core::Json{{"path", path}, {"kind", "folder"}, {"reason", reason}, {"built", built}};
  };
  // A folder outside the project that a link inside may lead to.
  runtime::testing::TempProject outside;
  // Creates the folder, with its parents, and puts a Python file in it, so the folder named in the
  // result does hold a source and is not just empty.
  const auto python_in = [](const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "helpers.py") << "def broken(:\n";
  };
  // The rows cover each reason for leaving a source out: size, encoding, name, or where a link
  // leads. Many also hold an ordinary source that is sent, and others have nothing but the unsent
  // one; the outcome is the same for both.
  const Case cases[] = {
      {"a minified library in a Python web app",
       [](auto& f) {
         f.write("app.py", "print('web')\n");
         f.write("static/js/vendor.min.js",
                 grown("!function(e){", "var a=e.b||{};a.c=1;", "}(this);", 2'000'000));
       },
       unsent_file("static/js/vendor.min.js", "too_large", true)},
      {"a charting library in a static site",
       [](auto& f) {
         f.write("index.html", "<!doctype html><script src=\"js/plotly.min.js\"></script>\n");
         f.write("js/plotly.min.js", grown("(function(){", "function t(n){return n+1}", "})();", 3'500'000));
       },
       unsent_file("js/plotly.min.js", "too_large", true)},
      {"a protobuf module",
       [](auto& f) {
         f.write("src/app.py", "from src import api_pb2\n");
         f.write("src/api_pb2.py", grown("DESCRIPTOR = _descriptor_pool.Default().AddSerializedFile(b'",
                                         "\\x0a\\x09api.proto", "')\n", 1'700'000));
       },
       unsent_file("src/api_pb2.py", "too_large", true)},
      {"generated TypeScript and Java",
       [](auto& f) {
         f.write("src/main.ts", "console.log('hi');\n");
         // This row leaves out two files at once. The results are compared as arrays, so they must
         // come in this order, with src/generated ahead of src/main.
         f.write("src/generated/api.ts", grown("// generated\n", "export const field = 1;\n", "", 1'600'000));
         f.write("src/main/java/Proto.java",
                 grown("public final class Proto {\n", "  static final int FIELD = 1;\n", "}\n", 1'600'000));
       },
       core::Json::array({unsent_file("src/generated/api.ts", "too_large", true),
                          unsent_file("src/main/java/Proto.java", "too_large", true)})},
      {"a header written by xxd -i",
       [](auto& f) {
         f.write("src/main.cpp", "#include \"resource.h\"\nint main() { return 0; }\n");
         f.write("src/resource.h", grown("unsigned char resource_bin[] = {\n",
                                         "  0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a,\n",
                                         "};\nunsigned int resource_bin_len = 8;\n", 1'600'000));
       },
       unsent_file("src/resource.h", "too_large", true)},
      {"a bundle the Node project's own build writes",
       [](auto& f) {
         f.write("package.json", R"({"name": "demo", "scripts": {"build": "node build.js"}})");
         f.write("build.js", "require('fs').writeFileSync('public/bundle.js', '');\n");
         f.write("public/bundle.js", grown("(()=>{", "var m={};m.x=1;", "})();\n", 1'600'000));
       },
       unsent_file("public/bundle.js", "too_large", true)},
      {"a folder link that leads out",
       [&outside, python_in](auto& f) {
         f.write("src/app.py", "print('hi')\n");
         python_in(outside.root() / "shared");
         // The link itself is named as one folder, by its path in the project. The helpers.py
         // behind it gets no entry of its own.
         std::filesystem::create_directory_symlink(outside.root() / "shared", f.root() / "src/shared");
       },
       unsent_folder("src/shared", "link_outside", false)},
      {"a folder named aux",
       [python_in](auto& f) {
         f.write("app.py", "print('hi')\n");
         // A real folder inside the project, so unlike the linked one before it, it is marked as
         // built: only its name keeps it from being sent.
         python_in(f.root() / "aux");
       },
       unsent_folder("aux", "reserved_name", true)},
      {"a folder named con",
       [python_in](auto& f) {
         f.write("app.py", "print('hi')\n");
         python_in(f.root() / "src/con");
       },
       unsent_folder("src/con", "reserved_name", true)},
      {"a folder whose name is not UTF-8",
       [python_in](auto& f) {
         f.write("app.py", "print('hi')\n");
         // The lone byte E9 is not valid UTF-8 and could not stand in JSON text. The result shows
         // the replacement character U+FFFD in its place, which is EF BF BD in the expected path.
         python_in(f.root() / "lib\xe9");
       },
       unsent_folder("lib\xEF\xBF\xBD", "name", false)},
      {"a source whose name is not UTF-8",
       [](auto& f) {
         f.write("app.py", "print('hi')\n");
         // The folder part of the path is valid, so only the bad byte in the file's own name is
         // replaced and the rest stays readable.
         f.write("scripts/caf\xe9.py", "print('latin-1 name')\n");
       },
       unsent_file("scripts/caf\xEF\xBF\xBD.py", "name", false)},
      {"not UTF-8", [](auto& f) { f.write("data.py", std::string("x = '\xff'\n")); },
       unsent_file("data.py", "not_utf8", true)},
      {"holds a NUL", [](auto& f) { f.write("blob.py", std::string("x\0y", 3)); },
       unsent_file("blob.py", "not_utf8", true)},
      {"a link that leads out",
       [](auto& f) {
         // The path climbs out of the project root, so the file lies beside the project and the
         // link below leads outside it.
         f.write("../outside.py", "x = 1\n");
         std::filesystem::create_symlink(f.root() / "../outside.py", f.root() / "link.py");
       },
       unsent_file("link.py", "link_outside", false)},
      {"a link that leads nowhere",
       [](auto& f) { std::filesystem::create_symlink("missing.py", f.root() / "dangling.py"); },
       unsent_file("dangling.py", "link_nowhere", false)},
      {"a link into a folder the project leaves out",
       [](auto& f) {
         // The target lies within the project but in a folder the scan passes over, so the reason
         // is link_passed_over and not link_outside.
         f.write("node_modules/shared/util.js", "module.exports = 1;\n");
         std::filesystem::create_symlink("node_modules/shared/util.js", f.root() / "util.js");
       },
       unsent_file("util.js", "link_passed_over", false)},
      {"a name Windows reserves for a device", [](auto& f) { f.write("lib/aux.py", "x = 1\n"); },
       unsent_file("lib/aux.py", "reserved_name", true)},
      {"a name with a character Windows refuses", [](auto& f) { f.write("a:b.py", "x = 1\n"); },
       unsent_file("a:b.py", "name", false)},
      {"a name with a character only Windows refuses", [](auto& f) { f.write("what?.py", "x = 1\n"); },
       unsent_file("what?.py", "name", true)},
      {"a folder link into a virtual environment inside the project",
       [](auto& f) {
         f.write("app.py", "import mylib\n");
         // pyvenv.cfg is what marks a Python virtual environment. The folder has an unusual name,
         // so it has to be recognised by this file.
         f.write("env2/pyvenv.cfg", "home = /usr/bin\n");
         f.write("env2/lib/python3.12/site-packages/mylib/__init__.py", "x = 1\n");
         // A relative link target is resolved from the folder holding the link, here the project
         // root, so this leads into env2.
         std::filesystem::create_directory_symlink("env2/lib/python3.12/site-packages/mylib",
                                                   f.root() / "mylib");
       },
       unsent_folder("mylib", "link_passed_over", false)},
      {"a folder link into a conda environment inside the project",
       [](auto& f) {
         f.write("app.py", "import pkg\n");
         // A conda environment has no pyvenv.cfg; the conda-meta folder marks it, and here it is
         // enough that the folder exists, even empty.
         std::filesystem::create_directories(f.root() / "envs/py311/conda-meta");
         f.write("envs/py311/lib/python3.11/site-packages/pkg/__init__.py", "x = 1\n");
         std::filesystem::create_directory_symlink("envs/py311/lib/python3.11/site-packages/pkg",
                                                   f.root() / "pkg");
       },
       unsent_folder("pkg", "link_passed_over", false)},
  };
  for (const auto& c : cases) {
    // A fresh folder for each row, so files laid by one cannot turn up in the unchecked list of
    // the next.
    runtime::testing::TempProject project_folder;
    c.make(project_folder);
    service.route(std::string(fixture::kAuthorityDecideRoute), fixture::authority_decide({}));
    auto project = runtime::open_project_root(project_folder.root().string());
    ASSERT_TRUE(project) << c.name << ": " << project.error();
    auto result = request_source_check(*harness().api, *project, nullptr);
    ASSERT_TRUE(result) << c.name << ": " << result.error().message;
    // The verdict stays as the service gave it even where a source was left out; the gap is told
    // by unchecked_files alone, with no message added.
    EXPECT_EQ((*result)["status"], "PASSED") << c.name;
    EXPECT_FALSE(result->contains("message")) << c.name;
    // Brings both forms of the expected value to an array, so the comparison also fails on an
    // entry too many.
    const core::Json expected = c.unchecked.is_array() ? c.unchecked : core::Json::array({c.unchecked});
    EXPECT_EQ((*result)["unchecked_files"], expected) << c.name;
  }

  // The only source skipped and changed while the service checks: the change is noticed.
  folder.write("data.py", std::string("x = '\xff'\n"));
  service.route(std::string(fixture::kAuthorityDecideRoute),
                fixture::authority_decide({.before_reply = [this](const nlohmann::json&) {
                  // The file is not UTF-8 before or after, so its content is never sent and the
                  // change cannot be found by comparing sent sources. It has to be noticed from
                  // what is recorded about skipped files.
                  folder.write("data.py", std::string("x = '\xfe\xfe'\n"));
                }}));
  auto changed = request_source_check(*harness().api, open_temp_project(), nullptr);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message, kSourceChangedDuringCheck);
}

// Files that are no sources of the project leave the service's answer as it is, each beside the
// project's source, and so does such a file rewritten while the service checks (a test run's
// coverage report).
TEST_F(AuthorityTest, FilesThatAreNoSourcesLeaveTheServicesAnswerAsItIs) {
  // The opposite of the table above: these files are passed over without being named, since they
  // could not have changed the verdict.
  for (const auto& non_source : kovra::testing::non_sources()) {
    runtime::testing::TempProject project_folder;
    project_folder.write("src/app.py", "print('hello')\n");
    // Gets the path of the real source as well, so an entry can lay its files in relation to it.
    non_source.lay(project_folder, "src/app.py");
    service.route(std::string(fixture::kAuthorityDecideRoute), fixture::authority_decide({}));
    auto project = runtime::open_project_root(project_folder.root().string());
    ASSERT_TRUE(project) << non_source.name << ": " << project.error();
    auto result = request_source_check(*harness().api, *project, nullptr);
    ASSERT_TRUE(result) << non_source.name << ": " << result.error().message;
    EXPECT_EQ((*result)["status"], "PASSED") << non_source.name << ": " << result->dump();
    // The member must be missing altogether; an empty list would fail here too.
    EXPECT_FALSE(result->contains("unchecked_files")) << non_source.name << ": " << result->dump();
  }

  folder.write("src/app.py", "print('hello')\n");
  folder.write("coverage/favicon.png", kovra::testing::kOnePixelPng);
  // The same hook as in the tests that void a result, but here the rewritten file is an image in a
  // coverage folder. One byte is added while the service checks, and the answer must still stand.
  service.route(std::string(fixture::kAuthorityDecideRoute),
                fixture::authority_decide({.before_reply = [this](const nlohmann::json&) {
                  folder.write("coverage/favicon.png", kovra::testing::kOnePixelPng + "\x01");
                }}));
  auto rewritten = request_source_check(*harness().api, open_temp_project(), nullptr);
  ASSERT_TRUE(rewritten) << rewritten.error().message;
  EXPECT_EQ((*rewritten)["status"], "PASSED");
}

// A draft is accepted for its files only while project, disk content and hash all agree with it.
// When it is, the result's verification source says so.
TEST_F(AuthorityTest, RetainedDraftMustStillBeOnDiskAndStandsInForItsFiles) {
  folder.write("a.py", "a = 1\n");
  folder.write("b.py", "b = 1\n");
  service.route(std::string(fixture::kAuthorityDecideRoute), fixture::authority_decide({}));
  const runtime::ProjectSpace project = open_temp_project();
  // The draft covers a.py alone, while b.py is also in the project, so the accepted check mixes a
  // drafted file with one known only from disk.
  RetainedDraft draft{1, project.id, "issue-1", {{"a.py", "a = 1\n", core::sha256_label("a = 1\n")}}};

  auto checked = request_source_check(*harness().api, project, &draft);
  ASSERT_TRUE(checked) << checked.error().message;
  EXPECT_EQ((*checked)["verification_source"], "APPLIED_DRAFT_AND_CURRENT_FILE_HASHES");

  struct Case {
    const char* name;
    RetainedDraft draft;
    std::string_view message;
  };
  // In each row everything but one thing holds. The edited row has a hash that fits its own
  // content, so only the comparison with the disk can refuse it; in the hash row the content
  // equals the file and only the hash is wrong.
  const Case cases[] = {
      {"another project", {1, "project-other", "issue-1", draft.files}, kDraftProjectChanged},
      {"edited after the write",
       {1, project.id, "issue-1", {{"a.py", "a = 2\n", core::sha256_label("a = 2\n")}}},
       kDraftNoLongerMatches},
      {"hash not of its content",
       {1, project.id, "issue-1", {{"a.py", "a = 1\n", core::sha256_label("x")}}},
       kDraftNoLongerMatches},
      {"left out by the scan",
       {1, project.id, "issue-1", {{".env", "K=1\n", core::sha256_label("K=1\n")}}},
       kDraftNoLongerMatches},
  };
  // Written with the same text as the draft's, so content and hash both agree and the row is
  // refused because the scan does not list the file. It comes after the accepted check above,
  // which therefore ran without it.
  folder.write(".env", "K=1\n");
  for (const Case& c : cases) {
    // The route still gives its default passing answer, so a draft that slipped through would come
    // back as a result and fail the next line.
    auto refused = request_source_check(*harness().api, project, &c.draft);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().message, c.message) << c.name;
    EXPECT_EQ(refused.error().code, "INVALID_INPUT") << c.name;
  }
}

}  // namespace
}  // namespace kovra::app
