// The executor runs here for real: the system python3 creates the private environment (venv with
// its bundled pip, no download) and the environment's own interpreter builds, tests and runs small
// projects. Installs that need packages use a package index made of wheels that the test builds
// into a local folder and names with a file: address, so the installer never leaves this machine.
#include "runtime/python/python_executor.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/unique_fd.hpp"
#include "runtime/files/testdata/temp_project.hpp"
#include "runtime/python/python_environment.hpp"
#include "runtime/scan/project_scan.hpp"

extern char** environ;

namespace kovra::runtime {
namespace {

using core::Json;
using testing::TempProject;

const std::string kExecutorEnv = std::string(kPythonEnvironmentDirectory);
const std::string kErrorPrefix = "Kovra Python environment: ";
const std::string kUnsupported =
    "PYTHON_REQUIREMENTS_UNSUPPORTED: use package names and version constraints; URLs, options, includes "
    "and editable installs are not supported";
const std::string kFlaskNotice =
    "Kovra Python Run: captured source; Flask reloader and interactive debugger disabled. Save changes and "
    "press Run to restart.";

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a program with its standard output and error in files (no pipe can fill up) and standard
// input from the null device.
Outcome run_program(const std::vector<std::string>& argv, const std::filesystem::path& scratch) {
  const std::string out_path = (scratch / "stdout").string();
  const std::string err_path = (scratch / "stderr").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  Outcome outcome;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return outcome;
  int wait_status = 0;
  ::waitpid(pid, &wait_status, 0);
  outcome.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
  outcome.out = TempProject::read_file(out_path);
  outcome.err = TempProject::read_file(err_path);
  return outcome;
}

std::string error_line(const std::string& text) { return kErrorPrefix + text + "\n"; }

Json parse(const std::string& text) {
  auto value = core::parse_json(text);
  if (!value) return Json();
  return *value;
}

// A project driven through the executor the way the planner starts it: root, binding and the hash
// of "requirements.txt" as granted.
class ExecutorProject {
 public:
  explicit ExecutorProject(const std::string& requirements = "") {
    std::filesystem::create_directories(scratch_.path("scratch"));
    temp_.write("requirements.txt", requirements);
    grant();
  }

  std::string root() const { return temp_.root().string(); }
  const TempProject& temp() const { return temp_; }
  void write(const std::string& relative, const std::string& bytes) const { temp_.write(relative, bytes); }
  std::string read(const std::string& relative) const { return temp_.read(relative); }
  bool exists(const std::string& relative) const { return temp_.exists(relative); }

  // Takes the current "requirements.txt" as the granted one.
  void grant() { requirements_hash_ = sha256_text(temp_.read("requirements.txt")); }
  void set_requirements_hash(std::string hash) { requirements_hash_ = std::move(hash); }

  // The executor with its usual program text; `program` replaces it (the local index address).
  Outcome run(const std::string& mode, const std::vector<std::string>& arguments = {},
              std::optional<std::string> interpreter = std::nullopt) const {
    std::vector<std::string> head = {mode, root(), compute_project_binding(root()), requirements_hash_};
    head.insert(head.end(), arguments.begin(), arguments.end());
    return run_raw(head, std::move(interpreter));
  }

  Outcome run_raw(const std::vector<std::string>& tail, std::optional<std::string> interpreter = {}) const {
    if (!interpreter) {
      interpreter = !tail.empty() && tail[0] == "install"
                        ? std::string("python3")
                        : root() + "/" + std::string(kPythonInterpreterPath);
    }
    std::vector<std::string> argv = {*interpreter, "-I", "-B", "-X", "utf8", "-c", program_};
    argv.insert(argv.end(), tail.begin(), tail.end());
    return run_program(argv, scratch_.path("scratch"));
  }

  // Points the installer at a local index. False when the program text has no index address to
  // replace: the caller must then stop, or the installer would reach out to the public index.
  [[nodiscard]] bool use_index(const std::string& address) {
    const std::string from = "INDEX_URL = \\\"https://pypi.org/simple\\\"";
    const auto at = program_.find(from);
    if (at == std::string::npos) return false;
    program_.replace(at, from.size(), "INDEX_URL = \\\"" + address + "\\\"");
    return program_.find("pypi.org") == std::string::npos;
  }

  Json facts() const {
    auto project = open_project_root(root());
    if (!project) return Json("open failed: " + project.error());
    auto facts = read_python_environment(*project);
    if (!facts) return Json("facts failed: " + facts.error());
    return *facts;
  }

 private:
  TempProject temp_;
  TempProject scratch_;
  std::string requirements_hash_;
  std::string program_ = build_executor_program();
};

TEST(PythonExecutorProgram, WrapsTheSourceAsOneJsonStringLiteral) {
  const std::string program = build_executor_program();
  const std::string head = "SOURCE=";
  const std::string tail = "\nexec(compile(SOURCE, '<kovra-python-runtime>', 'exec'))";
  ASSERT_TRUE(program.starts_with(head));
  ASSERT_TRUE(program.ends_with(tail));
  auto literal = core::parse_json(program.substr(head.size(), program.size() - head.size() - tail.size()));
  ASSERT_TRUE(literal.has_value());
  ASSERT_TRUE(literal->is_string());
  EXPECT_EQ(literal->get<std::string>(), executor_source());
  // The literal is one line: the only line break of the program is the one before exec.
  EXPECT_EQ(program.find('\n'), program.size() - tail.size());

  const std::string_view source = executor_source();
  for (unsigned char c : source) ASSERT_LT(c, 0x80) << "the executor source is ASCII";
  const std::string_view first_line = source.substr(0, source.find('\n'));
  EXPECT_NE(first_line.find("Fixed Kovra executor. Called only after an explicit, hash-bound runtime grant."),
            std::string_view::npos);
  EXPECT_EQ(build_executor_program(), program);
}

// Everything the executor refuses before it touches the environment: each case leaves no
// "target" folder behind.
TEST(PythonExecutor, RefusesBeforeDoingAnything) {
  struct Case {
    std::string name;
    std::string requirements;
    std::function<void(ExecutorProject&)> prepare;
    std::string mode;
    std::string expected;
    std::function<std::vector<std::string>(const ExecutorProject&)> command = nullptr;
  };
  const auto nothing = [](ExecutorProject&) {};
  const std::vector<Case> cases = {
      {"binding of another root", "", nothing, "install", "PYTHON_PROJECT_BINDING_INVALID",
       [](const ExecutorProject& p) {
         return std::vector<std::string>{"install", p.root(), compute_project_binding(p.root() + "/"),
                                         sha256_text("")};
       }},
      {"relative root", "", nothing, "install", "PYTHON_PROJECT_BINDING_INVALID",
       [](const ExecutorProject&) {
         return std::vector<std::string>{"install", "project", compute_project_binding("project"),
                                         sha256_text("")};
       }},
      {"too few values", "", nothing, "install", "PYTHON_PROJECT_BINDING_INVALID",
       [](const ExecutorProject& p) {
         return std::vector<std::string>{"install", p.root(), compute_project_binding(p.root())};
       }},
      {"requirements changed after the grant", "flask==3.0\n",
       [](ExecutorProject& p) { p.write("requirements.txt", "flask==3.0\n\n"); }, "install",
       "PYTHON_REQUIREMENTS_CHANGED"},
      {"requirements changed, build", "flask==3.0\n",
       [](ExecutorProject& p) { p.write("requirements.txt", "flask==3.1\n"); }, "build",
       "PYTHON_REQUIREMENTS_CHANGED"},
      {"requirements over 32768 bytes", std::string(32769, '\n'), nothing, "install",
       "PYTHON_REQUIREMENTS_CHANGED"},
      {"requirements missing", "",
       [](ExecutorProject& p) { std::filesystem::remove(p.temp().path("requirements.txt")); }, "install",
       "PYTHON_ENVIRONMENT_FILE_MISSING"},
      {"requirements as a link", "",
       [](ExecutorProject& p) {
         p.write("real.txt", "");
         std::filesystem::remove(p.temp().path("requirements.txt"));
         std::filesystem::create_symlink("real.txt", p.temp().path("requirements.txt"));
       },
       "install", "PYTHON_ENVIRONMENT_LINK_REJECTED"},
      {"requirements hard-linked", "",
       [](ExecutorProject& p) {
         std::filesystem::create_hard_link(p.temp().path("requirements.txt"), p.temp().path("copy.txt"));
       },
       "install", "PYTHON_ENVIRONMENT_HARDLINK_REJECTED"},
      {"URL requirement", "https://example.invalid/pkg.whl\n", nothing, "install", kUnsupported},
      {"editable install", "-e .\n", nothing, "install", kUnsupported},
      {"option line", "--index-url http://127.0.0.1/\n", nothing, "install", kUnsupported},
      // The installer would take these for the archives beside them and install them.
      {"wheel in the project named as a requirement", "evil-1.0-py3-none-any.whl\n",
       [](ExecutorProject& p) { p.write("evil-1.0-py3-none-any.whl", "PK"); }, "install", kUnsupported},
      {"source archive in the project named as a requirement", "requests\nevil2-1.0.tar.gz\n",
       [](ExecutorProject& p) { p.write("evil2-1.0.tar.gz", "archive"); }, "install", kUnsupported},
      {"65 requirements",
       [] {
         std::string text;
         for (int i = 0; i < 65; ++i) text += "pkg" + std::to_string(i) + "\n";
         return text;
       }(),
       nothing, "install", kUnsupported},
      {"line over 512 characters", "a" + std::string(99, 'b') + "==1" + std::string(420, '0') + "\n", nothing,
       "install", kUnsupported},
      {"same name spelled twice", "Flask_Cors==1\nflask.cors>=1\n", nothing, "install",
       "PYTHON_REQUIREMENTS_DUPLICATE"},
      {"build without an environment", "", nothing, "build", "PYTHON_ENVIRONMENT_NOT_INSTALLED"},
      {"run without an environment", "", nothing, "run", "PYTHON_ENVIRONMENT_NOT_INSTALLED"},
      {"environment made by hand", "", [](ExecutorProject& p) { p.write(kExecutorEnv + "/pyvenv.cfg", ""); },
       "install", "PYTHON_ENVIRONMENT_FILE_MISSING"},
      {"environment of another project", "",
       [](ExecutorProject& p) {
         p.write(kExecutorEnv + "/.kovra-owner.json",
                 R"({"authority":"KOVRA_PYTHON_ENVIRONMENT_V1","project_binding":")" +
                     compute_project_binding("/elsewhere") + "\"}");
       },
       "install", "PYTHON_ENVIRONMENT_NOT_OWNED"},
      {"owner record with an extra key", "",
       [](ExecutorProject& p) {
         p.write(kExecutorEnv + "/.kovra-owner.json",
                 R"({"authority":"KOVRA_PYTHON_ENVIRONMENT_V1","project_binding":")" +
                     compute_project_binding(p.root()) + R"(","tool":"x"})");
       },
       "build", "PYTHON_ENVIRONMENT_NOT_OWNED"},
      {"target is a link", "",
       [](ExecutorProject& p) {
         std::filesystem::create_directories(p.temp().outside() / "elsewhere");
         std::filesystem::create_directory_symlink(p.temp().outside() / "elsewhere", p.temp().path("target"));
       },
       "install", "PYTHON_ENVIRONMENT_LINK_REJECTED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExecutorProject project(c.requirements);
    c.prepare(project);
    const bool had_target = project.exists("target");
    // The system interpreter stands in for the environment's in the modes that never get that far.
    Outcome outcome = c.command ? project.run_raw(c.command(project), std::string("python3"))
                                : project.run(c.mode, {}, std::string("python3"));
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, error_line(c.expected));
    EXPECT_EQ(outcome.out, "");
    if (!had_target) {
      EXPECT_FALSE(project.exists("target"));
    }
    EXPECT_FALSE(project.exists(std::string(kPythonInstallFailurePath)));
  }
}

// Hashes of the receipt must match the files; anything else that verifies is tested elsewhere.
void expect_sealed(const ExecutorProject& project, const std::vector<std::string>& checked_requirements) {
  EXPECT_EQ(project.read(std::string(kPythonOwnerRecordPath)),
            R"({"authority":"KOVRA_PYTHON_ENVIRONMENT_V1","project_binding":")" +
                compute_project_binding(project.root()) + "\"}");
  const Json receipt = parse(project.read(std::string(kPythonReceiptPath)));
  ASSERT_TRUE(receipt.is_object());
  EXPECT_EQ(receipt["requirements_hash"], sha256_text(project.read("requirements.txt")));
  EXPECT_EQ(receipt["executable_hash"], sha256_text(project.read(std::string(kPythonInterpreterPath))));
  EXPECT_EQ(receipt["configuration_hash"], sha256_text(project.read(std::string(kPythonConfigurationPath))));
  EXPECT_EQ(receipt["import_validation"]["checked_requirements"], Json(checked_requirements));
  EXPECT_EQ(receipt["import_validation"], parse(project.read(std::string(kPythonImportReportPath))));
  EXPECT_FALSE(project.exists(std::string(kPythonInstallFailurePath)));
  // venv's "lib64 -> lib" link is gone: the environment holds no links at all.
  EXPECT_FALSE(project.exists(kExecutorEnv + "/lib64"));
  const Json facts = project.facts();
  EXPECT_EQ(facts["ready"], Json(true)) << facts.dump();
  EXPECT_EQ(facts["python_version"], receipt["python_version"]);
}

TEST(PythonExecutor, InstallsWithoutPackagesThenBuildsTestsAndRuns) {
  // A byte-order mark, a comment and blank lines: no requirement at all.
  ExecutorProject project("\xEF\xBB\xBF# nothing yet\n\n   \n");
  Outcome installed = project.run("install");
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  EXPECT_TRUE(installed.out.ends_with("Kovra Python dependencies installed in target/kovra-python-venv\n"))
      << installed.out;
  expect_sealed(project, {});
  const Json report = parse(project.read(std::string(kPythonImportReportPath)));
  EXPECT_EQ(report,
            parse(R"({"status":"PASSED","checked_modules":[],"policy":"KOVRA_INSTALLED_PACKAGE_IMPORTS_V1",)"
                  R"("requirements_hash":")" +
                  sha256_text(project.read("requirements.txt")) + R"(","checked_requirements":[]})"));
  const std::string receipt_text_before = project.read(std::string(kPythonReceiptPath));
  const Json receipt = parse(receipt_text_before);
  for (const auto& row : receipt["packages"]) {
    EXPECT_TRUE(row["path"].get<std::string>().starts_with(kExecutorEnv + "/")) << row.dump();
    EXPECT_EQ(row["content_hash"], sha256_text(project.read(row["path"].get<std::string>())));
  }

  // Build: one compiled output per source, by position.
  project.write(
      "main.py",
      "import sys\nprint('args', sys.argv)\nif len(sys.argv) > 2 and sys.argv[2] == 'fail':\n"
      "    raise ValueError('bad input')\nsys.exit(int(sys.argv[1]) if len(sys.argv) > 1 else 0)\n");
  project.write("pkg/util.py", "VALUE = 1\n");
  Outcome built = project.run("build", {"main.py", "pkg/util.py"});
  EXPECT_EQ(built.status, 0) << built.err;
  EXPECT_TRUE(project.exists("target/kovra-python-0.pyc"));
  EXPECT_TRUE(project.exists("target/kovra-python-1.pyc"));
  project.write("broken.py", "def f(:\n");
  Outcome broken = project.run("build", {"main.py", "broken.py"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_NE(broken.err.find("SyntaxError"), std::string::npos) << broken.err;
  EXPECT_EQ(project.run("build", {"../outside.py"}).err, error_line("PYTHON_ENVIRONMENT_UNSAFE_PATH"));
  EXPECT_EQ(project.run("build", {"missing.py"}).err, error_line("PYTHON_ENVIRONMENT_FILE_MISSING"));

  // Test: discovery from the start folder with the root as top level.
  project.write("tests/__init__.py", "");
  project.write("tests/test_math.py",
                "import unittest\nfrom pkg import util\nclass T(unittest.TestCase):\n"
                "    def test_one(self): self.assertEqual(util.VALUE, 1)\n"
                "    def test_two(self): self.assertTrue(True)\n");
  Outcome passed = project.run("test", {"tests"});
  EXPECT_EQ(passed.status, 0) << passed.err;
  EXPECT_EQ(passed.out, "Kovra unittest cases: 2\n");
  EXPECT_NE(passed.err.find("test_one (tests.test_math.T"), std::string::npos) << passed.err;
  project.write(
      "tests/test_bad.py",
      "import unittest\nclass B(unittest.TestCase):\n    def test_bad(self): self.assertEqual(1, 2)\n");
  Outcome failed = project.run("test", {"."});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "Kovra unittest cases: 3\n");
  project.write("empty/__init__.py", "");
  Outcome none = project.run("test", {"empty"});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.out, "Kovra unittest cases: 0\n");

  // Run: the entry first in the argument list, its own exit status; no Flask notice.
  Outcome ran = project.run("run", {"main.py", "7", "two words"});
  EXPECT_EQ(ran.status, 7) << ran.err;
  EXPECT_EQ(ran.out, "args ['main.py', '7', 'two words']\n");
  Outcome raised = project.run("run", {"main.py", "0", "fail"});
  EXPECT_EQ(raised.status, 1);
  EXPECT_EQ(raised.err, error_line("bad input"));
  EXPECT_EQ(project.run("deploy").err, error_line("PYTHON_ENVIRONMENT_UNKNOWN_OPERATION"));
  Outcome system = project.run("run", {"main.py"}, std::string("python3"));
  EXPECT_EQ(system.err, error_line("PYTHON_ENVIRONMENT_WRONG_INTERPRETER"));
  // The seal step only ever runs inside the environment's own interpreter, and keeps the receipt
  // when it refuses.
  Outcome seal = project.run("seal", {}, std::string("python3"));
  EXPECT_EQ(seal.err, error_line("PYTHON_ENVIRONMENT_WRONG_INTERPRETER"));
  EXPECT_EQ(project.read(std::string(kPythonReceiptPath)), receipt_text_before);

  // A project file named like a module the executor itself uses never stands in for it: the
  // executor has imported its own before the project folder goes on the module path.
  struct Shadow {
    std::string file;
    std::string mode;
    std::vector<std::string> arguments;
    Outcome expected;
  };
  std::filesystem::remove(project.temp().path("tests/test_bad.py"));
  const std::vector<Shadow> shadows = {
      {"py_compile.py", "build", {"main.py"}, {0, "", ""}},
      {"unittest.py", "test", {"tests"}, {0, "Kovra unittest cases: 2\n", ""}},
      {"runpy.py", "run", {"main.py", "3"}, {3, "args ['main.py', '3']\n", ""}},
      {"pkgutil.py", "run", {"main.py", "3"}, {3, "args ['main.py', '3']\n", ""}},
  };
  for (const auto& shadow : shadows) {
    SCOPED_TRACE(shadow.file);
    std::filesystem::remove(project.temp().path("target/kovra-python-0.pyc"));
    project.write(shadow.file, "import sys\nprint('project module ran')\nsys.exit(0)\n");
    Outcome outcome = project.run(shadow.mode, shadow.arguments);
    EXPECT_EQ(outcome.status, shadow.expected.status) << outcome.err;
    EXPECT_EQ(outcome.out, shadow.expected.out);
    if (shadow.mode == "build") {
      EXPECT_EQ(outcome.err, "");
      EXPECT_TRUE(project.exists("target/kovra-python-0.pyc"));
    }
    std::filesystem::remove(project.temp().path(shadow.file));
  }

  // Each change to the sealed environment stops every mode until it is undone.
  const Json metadata_row = receipt["packages"][0];
  struct Change {
    std::string name;
    std::string file;
    std::function<std::string(const std::string&)> edit;
    std::string expected;
  };
  const std::vector<Change> changes = {
      {"pyvenv.cfg edited", std::string(kPythonConfigurationPath),
       [](const std::string& text) { return text + "# edited\n"; }, "PYTHON_ENVIRONMENT_CHANGED"},
      {"system packages switched on", std::string(kPythonConfigurationPath),
       [](std::string text) {
         text.replace(text.find("= false"), 7, "= true");
         return text;
       },
       "PYTHON_ENVIRONMENT_WRONG_INTERPRETER"},
      {"package metadata edited", metadata_row["path"].get<std::string>(),
       [](const std::string& text) { return text + "\n"; }, "PYTHON_ENVIRONMENT_CHANGED"},
      {"receipt for other requirements", std::string(kPythonReceiptPath),
       [](const std::string& text) {
         Json value = parse(text);
         value["requirements_hash"] = sha256_text("x");
         return value.dump();
       },
       "PYTHON_ENVIRONMENT_RECEIPT_STALE"},
      {"receipt whose import check failed", std::string(kPythonReceiptPath),
       [](const std::string& text) {
         Json value = parse(text);
         value["import_validation"]["status"] = "FAILED";
         return value.dump();
       },
       "PYTHON_ENVIRONMENT_IMPORT_VALIDATION_REQUIRED"},
      {"owner record of another project", std::string(kPythonOwnerRecordPath),
       [](const std::string& text) {
         Json value = parse(text);
         value["project_binding"] = compute_project_binding("/elsewhere");
         return value.dump();
       },
       "PYTHON_ENVIRONMENT_NOT_OWNED"},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    const std::string original = project.read(change.file);
    project.write(change.file, change.edit(original));
    for (const auto& mode : {"build", "test", "run"}) {
      Outcome refused = project.run(mode, {"main.py"});
      EXPECT_EQ(refused.status, 1);
      EXPECT_EQ(refused.err, error_line(change.expected));
      EXPECT_EQ(refused.out, "");
    }
    project.write(change.file, original);
    EXPECT_EQ(project.run("run", {"main.py"}).status, 0);
  }
  const std::string receipt_text = project.read(std::string(kPythonReceiptPath));
  std::filesystem::remove(project.temp().path(std::string(kPythonReceiptPath)));
  EXPECT_EQ(project.run("run", {"main.py"}).err, error_line("PYTHON_ENVIRONMENT_FILE_MISSING"));
  project.write(std::string(kPythonReceiptPath), receipt_text);

  // A hard link anywhere in the environment: the next install stops before it touches anything and
  // leaves its failure record; the sealed receipt stays and still verifies once the link is gone.
  const auto linked = project.temp().path(kExecutorEnv + "/include/linked.cfg");
  std::filesystem::create_hard_link(project.temp().path(std::string(kPythonConfigurationPath)), linked);
  Outcome hardlinked = project.run("install");
  EXPECT_EQ(hardlinked.status, 1);
  EXPECT_EQ(hardlinked.err, error_line("PYTHON_ENVIRONMENT_HARDLINK_REJECTED"));
  const Json failure = parse(project.read(std::string(kPythonInstallFailurePath)));
  EXPECT_EQ(failure.dump(), parse(R"({"authority":"KOVRA_PYTHON_ENVIRONMENT_V1","project_binding":")" +
                                  compute_project_binding(project.root()) + R"(","requirements_hash":")" +
                                  sha256_text(project.read("requirements.txt")) +
                                  R"(","status":"FAILED","code":"PYTHON_DEPENDENCY_INSTALL_FAILED",)"
                                  R"("message":"PYTHON_ENVIRONMENT_HARDLINK_REJECTED"})")
                                .dump());
  EXPECT_EQ(project.read(std::string(kPythonReceiptPath)), receipt_text);
  std::filesystem::remove(linked);
  EXPECT_EQ(project.run("run", {"main.py"}).status, 0);

  // A requirements file changed during the grant's life: refused, and no failure record of its own.
  std::filesystem::remove(project.temp().path(std::string(kPythonInstallFailurePath)));
  project.write("requirements.txt", "\xEF\xBB\xBF# nothing yet\n\n   \n\n");
  EXPECT_EQ(project.run("install").err, error_line("PYTHON_REQUIREMENTS_CHANGED"));
  EXPECT_FALSE(project.exists(std::string(kPythonInstallFailurePath)));
  EXPECT_EQ(project.facts()["ready"], Json(false));

  // Installing again for the new file seals it afresh and removes an old failure record.
  project.write(std::string(kPythonInstallFailurePath), failure.dump());
  project.grant();
  Outcome reinstalled = project.run("install");
  ASSERT_EQ(reinstalled.status, 0) << reinstalled.err;
  expect_sealed(project, {});
}

// Builds one pure-Python wheel into `folder` and lists every wheel of that project in the index page
// "simple/<name>/index.html", the layout the installer reads from a file: index address.
constexpr const char* kWheelBuilder = R"(
import json, os, re, sys, zipfile
wheel = json.loads(sys.argv[1])
folder, name, version, files = wheel["folder"], wheel["name"], wheel["version"], wheel["files"]
stem = re.sub(r"[-_.]+", "_", name)
info = "%s-%s.dist-info" % (stem, version)
files = dict(files)
files[info + "/METADATA"] = "Metadata-Version: 2.1\nName: %s\nVersion: %s\n" % (name, version)
files[info + "/WHEEL"] = "Wheel-Version: 1.0\nGenerator: kovra-test\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
files[info + "/top_level.txt"] = "".join(sorted({p.split("/")[0] + "\n" for p in wheel["files"]}))
files[info + "/RECORD"] = "".join(p + ",,\n" for p in files) + info + "/RECORD,,\n"
wheels = os.path.join(folder, "wheels")
os.makedirs(wheels, exist_ok=True)
with zipfile.ZipFile(os.path.join(wheels, "%s-%s-py3-none-any.whl" % (stem, version)), "w") as archive:
    for path, text in files.items():
        archive.writestr(path, text)
page = os.path.join(folder, "simple", re.sub(r"[-_.]+", "-", name).lower())
os.makedirs(page, exist_ok=True)
links = "".join('<a href="file://%s">%s</a>\n' % (os.path.join(wheels, w), w)
                for w in sorted(os.listdir(wheels)) if w.startswith(stem + "-"))
with open(os.path.join(page, "index.html"), "w") as handle:
    handle.write("<html><body>\n" + links + "</body></html>\n")
)";

void add_wheel(const TempProject& index, const std::string& name, const std::string& version,
               const Json& files) {
  Json wheel = {{"folder", index.root().string()}, {"name", name}, {"version", version}, {"files", files}};
  Outcome built = run_program({"python3", "-I", "-c", kWheelBuilder, wheel.dump()}, index.outside());
  ASSERT_EQ(built.status, 0) << built.err;
}

TEST(PythonExecutor, InstallsFromAPackageIndexAndSealsOnlyImportablePackages) {
  TempProject index;
  add_wheel(index, "flask-cors", "1.0", {{"flask_cors/__init__.py", "VALUE = 'cors'\n"}});
  // A Flask that cannot import against its Werkzeug, as after an incompatible upgrade.
  add_wheel(index, "Flask", "1.0",
            {{"flask/__init__.py",
              "raise ImportError(\"cannot import name 'url_quote' from 'werkzeug.urls'\")\n"}});
  ExecutorProject project("kovra-missing==1.0\n");
  ASSERT_TRUE(project.use_index("file://" + index.root().string() + "/simple"));

  // Nothing in the index satisfies the requirement.
  Outcome missing = project.run("install");
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(missing.err.starts_with(kErrorPrefix + "PYTHON_WHEEL_UNAVAILABLE: ")) << missing.err;
  EXPECT_NE(missing.out.find("No matching distribution found for kovra-missing==1.0"), std::string::npos)
      << missing.out;
  // The index answered: nothing says it could not be reached.
  EXPECT_EQ(missing.out.find("package index"), std::string::npos) << missing.out;
  const Json unavailable = parse(project.read(std::string(kPythonInstallFailurePath)));
  EXPECT_EQ(unavailable["code"], "PYTHON_WHEEL_UNAVAILABLE");
  EXPECT_TRUE(unavailable["message"].get<std::string>().starts_with("PYTHON_WHEEL_UNAVAILABLE: "));
  EXPECT_FALSE(project.exists(std::string(kPythonReceiptPath)));
  const Json not_ready = project.facts();
  EXPECT_EQ(not_ready["ready"], Json(false));
  EXPECT_EQ(not_ready["last_install_failure"]["code"], "PYTHON_WHEEL_UNAVAILABLE");

  // A package whose name merely begins with "flask": sealed, and its run keeps Flask alone.
  project.write("requirements.txt", "flask-cors == 1.0   # cross-origin\n");
  project.grant();
  Outcome cors = project.run("install");
  ASSERT_EQ(cors.status, 0) << cors.out << cors.err;
  expect_sealed(project, {"flask-cors==1.0"});
  EXPECT_EQ(parse(project.read(std::string(kPythonImportReportPath)))["checked_modules"],
            parse(R"([{"package":"flask-cors","module":"flask_cors"}])"));
  const Json receipt = parse(project.read(std::string(kPythonReceiptPath)));
  bool listed = false;
  for (const auto& row : receipt["packages"]) {
    if (row["name"] == "flask-cors") {
      listed = true;
      EXPECT_EQ(row["version"], "1.0");
      const std::string path = row["path"].get<std::string>();
      EXPECT_TRUE(path.starts_with(kExecutorEnv + "/lib/python3.")) << path;
      EXPECT_TRUE(path.ends_with("/site-packages/flask_cors-1.0.dist-info/METADATA")) << path;
    }
  }
  EXPECT_TRUE(listed) << receipt["packages"].dump();
  project.write("app.py", "import flask_cors\nprint(flask_cors.VALUE)\n");
  Outcome plain = project.run("run", {"app.py"});
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out, "cors\n");

  // Flask installs but does not import: the install fails with the import report's failure and
  // the hint for the Werkzeug mismatch, and no receipt is written.
  project.write("requirements.txt", "flask-cors==1.0\nFlask>=1.0\n");
  project.grant();
  Outcome broken = project.run("install");
  EXPECT_EQ(broken.status, 1);
  const std::string failure_json =
      R"({"kind":"IMPORT_EXCEPTION","package":"Flask","module":"flask","exception":"ImportError",)"
      R"("message":"cannot import name 'url_quote' from 'werkzeug.urls'","schema_version":1,"status":"FAILED",)"
      R"("hint":"UPGRADE_FLASK_FOR_WERKZEUG"})";
  // The seal step shares the install's standard error: its own error line comes first.
  const std::string failed_line = error_line("PYTHON_DEPENDENCY_IMPORT_FAILED: " + failure_json);
  EXPECT_EQ(broken.err, failed_line + failed_line);
  EXPECT_FALSE(project.exists(std::string(kPythonReceiptPath)));
  const Json report = parse(project.read(std::string(kPythonImportReportPath)));
  EXPECT_EQ(report["status"], "FAILED");
  EXPECT_EQ(report["checked_requirements"], parse(R"(["flask-cors==1.0","Flask>=1.0"])"));
  const Json import_failure = parse(project.read(std::string(kPythonInstallFailurePath)));
  EXPECT_EQ(import_failure["code"], "PYTHON_DEPENDENCY_INSTALL_FAILED");
  EXPECT_EQ(import_failure["message"], "PYTHON_DEPENDENCY_IMPORT_FAILED: " + failure_json);
  EXPECT_EQ(project.facts()["last_install_failure"]["code"], "PYTHON_DEPENDENCY_INSTALL_FAILED");
  EXPECT_EQ(project.run("run", {"app.py"}).err, error_line("PYTHON_ENVIRONMENT_FILE_MISSING"));

  // A distribution without an importable top-level module cannot be checked, so it is not sealed.
  add_wheel(index, "kovra-data", "1.0", {{"kovra_notes.txt", "notes\n"}});
  project.write("requirements.txt", "flask-cors==1.0\nkovra-data\n");
  project.grant();
  Outcome unmapped = project.run("install");
  EXPECT_EQ(unmapped.status, 1);
  const std::string unmapped_line = error_line(
      R"(PYTHON_DEPENDENCY_IMPORT_FAILED: {"kind":"MODULE_MAPPING_UNAVAILABLE","package":"kovra-data",)"
      R"("message":"Installed distribution has no unambiguous importable top-level module","schema_version":1,)"
      R"("status":"INCOMPLETE"})");
  EXPECT_EQ(unmapped.err, unmapped_line + unmapped_line);
  EXPECT_EQ(parse(project.read(std::string(kPythonImportReportPath)))["status"], "INCOMPLETE");
  EXPECT_FALSE(project.exists(std::string(kPythonReceiptPath)));

  // A working Flask: its run method loses the reloader and the debugger, everything else passes.
  add_wheel(index, "Flask", "2.0",
            {{"flask/__init__.py",
              "class Flask:\n    def run(self, host=None, port=None, **options):\n"
              "        print('run', host, port, sorted(options.items()))\n"}});
  project.write("requirements.txt", "flask-cors==1.0\nFlask>=2.0\n");
  project.grant();
  Outcome flask = project.run("install");
  ASSERT_EQ(flask.status, 0) << flask.out << flask.err;
  expect_sealed(project, {"flask-cors==1.0", "Flask>=2.0"});
  project.write("app.py",
                "from flask import Flask\nFlask().run('127.0.0.1', 5000, debug=True, use_reloader=True, "
                "use_debugger=True)\n");
  Outcome served = project.run("run", {"app.py"});
  EXPECT_EQ(served.status, 0) << served.err;
  EXPECT_EQ(served.out, kFlaskNotice +
                            "\nrun 127.0.0.1 5000 [('debug', True), ('use_debugger', False), "
                            "('use_reloader', False)]\n");
}

// An environment folder that this project's install made, as far as the owner record tells.
void own_environment(const ExecutorProject& project) {
  project.write(std::string(kPythonOwnerRecordPath),
                R"({"authority":"KOVRA_PYTHON_ENVIRONMENT_V1","project_binding":")" +
                    compute_project_binding(project.root()) + "\"}");
}

// The install walks the existing environment before it changes anything: what it cannot trust
// ends the install with a failure record and leaves the folder as it was.
TEST(PythonExecutor, InstallRefusesAnEnvironmentItCannotTrust) {
  struct Case {
    std::string name;
    std::function<void(const ExecutorProject&)> prepare;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"more than 5000 files and folders",
       [](const ExecutorProject& p) {
         std::filesystem::create_directories(p.temp().path(kExecutorEnv + "/lib/many"));
         for (int i = 0; i < 4999; ++i) {
           std::ofstream(p.temp().path(kExecutorEnv + "/lib/many/f" + std::to_string(i)));
         }
       },
       "PYTHON_ENVIRONMENT_FILE_LIMIT"},
      {"a link deep inside",
       [](const ExecutorProject& p) {
         std::filesystem::create_directories(p.temp().path(kExecutorEnv + "/lib/site"));
         std::filesystem::create_symlink("/etc/hostname", p.temp().path(kExecutorEnv + "/lib/site/evil.py"));
       },
       "PYTHON_ENVIRONMENT_LINK_REJECTED"},
      {"a name the path check refuses",
       [](const ExecutorProject& p) { p.write(kExecutorEnv + "/lib/odd:name", ""); },
       "PYTHON_ENVIRONMENT_UNSAFE_PATH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExecutorProject project;
    own_environment(project);
    c.prepare(project);
    Outcome outcome = project.run("install");
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, error_line(c.expected));
    EXPECT_FALSE(project.exists(std::string(kPythonConfigurationPath)));
    const Json failure = parse(project.read(std::string(kPythonInstallFailurePath)));
    EXPECT_EQ(failure["code"], "PYTHON_DEPENDENCY_INSTALL_FAILED");
    EXPECT_EQ(failure["message"], c.expected);
  }
}

// What an earlier creation left behind, stopped or failed, never blocks the next install, and no
// module file in the environment folder takes the place of the installer's own.
TEST(PythonExecutor, InstallStartsCleanAfterAnUnfinishedEnvironment) {
  struct Case {
    std::string name;
    std::function<void(const ExecutorProject&)> prepare;
  };
  const std::vector<Case> cases = {
      {"creation stopped right after venv made its lib64 link",
       [](const ExecutorProject& p) {
         std::filesystem::create_directories(p.temp().path(kExecutorEnv + "/lib"));
         std::filesystem::create_directory_symlink("lib", p.temp().path(kExecutorEnv + "/lib64"));
       }},
      {"an ensurepip.py in the environment folder",
       [](const ExecutorProject& p) {
         p.write(kExecutorEnv + "/ensurepip.py", "open('" + p.temp().outside().string() +
                                                     "/stand-in-ran', 'w').close()\nraise SystemExit(3)\n");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExecutorProject project;
    own_environment(project);
    c.prepare(project);
    Outcome installed = project.run("install");
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    expect_sealed(project, {});
    EXPECT_FALSE(std::filesystem::exists(project.temp().outside() / "stand-in-ran"));
  }

  // A creation that fails after venv made the link removes the link before it reports.
  ExecutorProject project;
  own_environment(project);
  std::filesystem::create_directories(project.temp().path(std::string(kPythonInterpreterPath)));
  Outcome failed = project.run("install");
  EXPECT_EQ(failed.status, 1);
  EXPECT_TRUE(failed.err.starts_with(kErrorPrefix)) << failed.err;
  EXPECT_FALSE(project.exists(kExecutorEnv + "/lib64"));
  EXPECT_EQ(parse(project.read(std::string(kPythonInstallFailurePath)))["code"],
            "PYTHON_DEPENDENCY_INSTALL_FAILED");
  std::filesystem::remove(project.temp().path(std::string(kPythonInterpreterPath)));
  Outcome installed = project.run("install");
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  expect_sealed(project, {});
}

// The line an install adds after the installer's output when the index could not be reached, for
// the index `address` and the cause as the line tells it.
std::string unreachable_line(const std::string& address, const std::string& cause) {
  return "Kovra Python dependencies ยังไม่ได้ติดตั้ง: ติดต่อ package index " + address + " ไม่ได้ · " + cause +
         " · ตรวจการเชื่อมต่อเครือข่ายแล้วลองติดตั้งอีกครั้ง";
}

// A loopback port on which nothing listens while the socket lives: a connection to it is refused.
struct RefusingPort {
  RefusingPort() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), size) == 0 &&
        ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &size) == 0) {
      port = ntohs(address.sin_port);
    }
  }
  core::UniqueFd socket{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  int port = 0;
};

// An index the installer cannot reach: the install fails with a line that names the index (without
// the password in its address) and the cause, in the output and in the failure record, and the
// environment that was ready before is no longer taken as ready.
TEST(PythonExecutor, AnIndexThatCannotBeReachedIsNamedWithItsCauseAndNothingIsTakenAsReady) {
  ExecutorProject project;
  Outcome empty = project.run("install");
  ASSERT_EQ(empty.status, 0) << empty.out << empty.err;
  ASSERT_EQ(project.facts()["ready"], Json(true));

  RefusingPort port;
  ASSERT_NE(port.port, 0);
  const std::string host = "127.0.0.1:" + std::to_string(port.port);
  ASSERT_TRUE(project.use_index("http://kovra:index-secret@" + host + "/simple"));
  project.write("requirements.txt", "kovra-pinned==1.0\n");
  project.grant();
  Outcome failed = project.run("install");
  EXPECT_EQ(failed.status, 1);
  const std::string line =
      unreachable_line("http://****@" + host + "/simple", "127.0.0.1 ไม่รับการเชื่อมต่อ (connection refused)");
  EXPECT_NE(failed.out.find(line + "\n"), std::string::npos) << failed.out;
  EXPECT_TRUE(failed.err.ends_with(line + "\n\n")) << failed.err;
  const std::string record_text = project.read(std::string(kPythonInstallFailurePath));
  const Json record = parse(record_text);
  EXPECT_TRUE(record["message"].get<std::string>().ends_with(line + "\n")) << record.dump();
  for (const std::string& shown : {failed.out, failed.err, record_text})
    EXPECT_EQ(shown.find("index-secret"), std::string::npos) << shown;

  EXPECT_FALSE(project.exists(std::string(kPythonReceiptPath)));
  const Json facts = project.facts();
  EXPECT_EQ(facts["ready"], Json(false)) << facts.dump();
  EXPECT_EQ(facts["last_install_failure"]["message"], record["message"]) << facts.dump();
  project.write("main.py", "print('ran')\n");
  EXPECT_EQ(project.run("run", {"main.py"}).err, error_line("PYTHON_ENVIRONMENT_FILE_MISSING"));
}

// What the installer prints when a request to the index failed, cause by cause (the failures a
// machine cannot make on loopback alone), and output that shows no failed request.
TEST(PythonExecutor, TheUnreachableIndexLineTellsEachCause) {
  // The executor's source run as a module, so that its main part does not start, and the one
  // function called for an index address and an installer output.
  constexpr const char* kCallLine = R"py(
import json, sys
namespace = {"__name__": "kovra_executor_under_test"}
exec(compile(json.loads(sys.argv[1]), "<kovra-python-runtime>", "exec"), namespace)
namespace["INDEX_URL"] = sys.argv[2]
line = namespace["index_unreachable_line"](sys.argv[3])
sys.stdout.write("(none)" if line is None else line)
)py";
  const std::string retry =
      "WARNING: Retrying (Retry(total=0, connect=None, read=None, redirect=None, status=None)) after "
      "connection "
      "broken by ";
  const std::string no_version =
      "\nERROR: Could not find a version that satisfies the requirement requests==2.31.0 (from versions: "
      "none)\n"
      "ERROR: No matching distribution found for requests==2.31.0\n";
  const std::string pypi = "https://pypi.org/simple";
  const struct {
    const char* name;
    std::string index;
    std::string output;
    std::string expected;  // the whole line, or "(none)"
  } cases[] = {
      {"name not resolved", pypi,
       retry +
           "'NewConnectionError('<pip._vendor.urllib3.connection.HTTPSConnection object at 0x7f>: Failed to "
           "establish a new connection: [Errno -3] Temporary failure in name resolution')': "
           "/simple/requests/" +
           no_version,
       unreachable_line(pypi, "หาชื่อเครื่อง pypi.org ไม่พบ (name not resolved)")},
      {"name unknown, a token in the address", "https://token-123@mirror.example:8443/simple",
       retry +
           "'NewConnectionError('<...>: Failed to establish a new connection: [Errno -2] Name or service not "
           "known')': /simple/requests/" +
           no_version,
       unreachable_line("https://****@mirror.example:8443/simple",
                        "หาชื่อเครื่อง mirror.example ไม่พบ (name not resolved)")},
      {"no route", pypi,
       retry +
           "'NewConnectionError('<...>: Failed to establish a new connection: [Errno 101] Network is "
           "unreachable')': /simple/requests/" +
           no_version,
       unreachable_line(pypi, "เครือข่ายไปไม่ถึง pypi.org (network unreachable)")},
      {"no answer in time", pypi,
       retry +
           "'ConnectTimeoutError(<...>, 'Connection to pypi.org timed out. (connect timeout=15)')': "
           "/simple/requests/" +
           no_version,
       unreachable_line(pypi, "pypi.org ไม่ตอบภายในเวลาที่กำหนด (timed out)")},
      {"certificate not trusted", pypi,
       "Could not fetch URL https://pypi.org/simple/requests/: There was a problem confirming the ssl "
       "certificate: "
       "HTTPSConnectionPool(host='pypi.org', port=443): Max retries exceeded with url: /simple/requests/ "
       "(Caused "
       "by SSLError(SSLCertVerificationError(1, '[SSL: CERTIFICATE_VERIFY_FAILED] certificate verify failed: "
       "self-signed certificate in certificate chain (_ssl.c:1006)'))) - skipping" +
           no_version,
       unreachable_line(pypi, "ตรวจใบรับรอง TLS ของ pypi.org ไม่ผ่าน (TLS error)")},
      {"a proxy that refuses", pypi,
       retry +
           "'ProxyError('Cannot connect to proxy.', NewConnectionError('<...>: Failed to establish a new "
           "connection: [Errno 111] Connection refused'))': /simple/requests/" +
           no_version,
       unreachable_line(pypi, "เชื่อมต่อผ่าน proxy ไม่ได้ (proxy error)")},
      {"closed without an answer", "https://user:pass@pypi.org/simple",
       retry +
           "'ProtocolError('Connection aborted.', RemoteDisconnected('Remote end closed connection without "
           "response'))': /simple/requests/" +
           no_version,
       unreachable_line("https://****@pypi.org/simple", "เชื่อมต่อ pypi.org ไม่ได้ (connection failed)")},
      {"the index answered without the version", pypi, no_version, "(none)"},
  };
  TempProject scratch;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome called = run_program(
        {"python3", "-I", "-X", "utf8", "-c", kCallLine, Json(executor_source()).dump(), c.index, c.output},
        scratch.outside());
    ASSERT_EQ(called.status, 0) << called.err;
    EXPECT_EQ(called.out, c.expected);
  }
}

// Each interpreter that an install starts after the package is in place (the installer's check, the
// seal) runs a ".pth" file of that package, which here writes down the interpreter's working folder:
// none of them works in the project folder.
TEST(PythonExecutor, InstallerStepsRunOutsideTheProjectFolder) {
  TempProject index;
  const std::string log = (index.outside() / "working-folders").string();
  add_wheel(index, "kovra-where", "1.0",
            {{"kovra_where/__init__.py", ""},
             {"kovra_where.pth", "import os; open('" + log + "', 'a').write(os.getcwd() + '\\n')\n"}});
  ExecutorProject project("kovra-where==1.0\n");
  ASSERT_TRUE(project.use_index("file://" + index.root().string() + "/simple"));
  Outcome installed = project.run("install");
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  expect_sealed(project, {"kovra-where==1.0"});
  const std::string folders = TempProject::read_file(log);
  EXPECT_GE(std::count(folders.begin(), folders.end(), '\n'), 2) << folders;
  EXPECT_EQ(folders.find(project.root() + "\n"), std::string::npos) << folders;
}

}  // namespace
}  // namespace kovra::runtime
