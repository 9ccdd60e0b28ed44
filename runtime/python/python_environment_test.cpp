/*
 * Builds small projects in temporary folders and checks the facts that read_python_environment
 * reports for them. Most tests start from PythonProject, which lays out an environment that
 * becomes ready once seal() writes a receipt for the files as they stand, then alter one thing and
 * read the facts again. Whether a change comes before or after sealing matters: afterwards the
 * recorded hashes no longer fit, beforehand they do fit and a later check has to refuse. Two
 * parameterized suites hold the damaged environments and the install failures to be ignored, a
 * third covers the bounded file read, and the last test uses a virtual environment made by the
 * installed Python.
 */
#include "runtime/python/python_environment.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "core/hash.hpp"
#include "runtime/files/testdata/temp_project.hpp"
#include "runtime/kinds/standard_project.hpp"

namespace kovra::runtime {
namespace {

using core::Json;
using testing::TempProject;

const std::string kEnv = std::string(kPythonEnvironmentDirectory);
// Built from kEnv, so it has to stay below it: constants in one file are initialized in the order
// they are written.
const std::string kSitePackages = kEnv + "/lib/python3.11/site-packages";
// The blanks and the comment in the second line are on purpose: the parsed requirement lacks them,
// which the case checked_requirements_with_blanks relies on.
const std::string kFlaskRequirements = "flask==3.0\nrequests >= 2 , < 3  # http\n";
// The middle line is the one the reader looks for; the other two show that it may stand anywhere
// in the file.
const std::string kConfiguration =
    "home = /usr/bin\ninclude-system-site-packages = false\nversion = 3.11.7\n";

// A project with a requirements file and an environment folder laid out the way the executor
// leaves a sealed one: owner record, interpreter, pyvenv.cfg, package metadata and a receipt that
// binds them all. Each test then changes one thing.
class PythonProject {
 public:
  // Leaves out the receipt, so a new project is not ready until seal() or seal_with() is called.
  // The install failure tests use it in just that state.
  PythonProject() {
    write("requirements.txt", kFlaskRequirements);
    write("main.py", "print('hi')\n");
    // The text is split because a hex escape takes every hex digit that follows: in "\x7fELF" the
    // E would become part of the escape.
    write(kEnv + "/bin/python",
          "\x7f"
          "ELF stand-in interpreter");
    write(kEnv + "/pyvenv.cfg", kConfiguration);
    add_package("flask-3.0.0.dist-info", "Name: flask\nVersion: 3.0.0\n");
    add_package("requests-2.32.0.dist-info", "Name: requests\nVersion: 2.32.0\n");
    add_package("werkzeug-3.0.1.dist-info", "Name: werkzeug\nVersion: 3.0.1\n");
    // The binding in this record depends on the folder's path alone, so the record stays valid
    // when a test changes other files.
    write_json(std::string(kPythonOwnerRecordPath), owner());
  }

  std::string root() const { return temp_.root().string(); }
  void write(const std::string& rel, const std::string& bytes) const { temp_.write(rel, bytes); }
  std::filesystem::path path(const std::string& rel) const { return temp_.path(rel); }

  // dump() writes a member once and adds no byte-order mark, so a record with a doubled member has
  // to be written as raw text through write().
  void write_json(const std::string& rel, const Json& value) const { write(rel, value.dump()); }

  // Remembers the path, so that receipt() lists the package. A METADATA file made with write()
  // alone gets no row in the receipt.
  void add_package(const std::string& dist_info, const std::string& metadata) {
    const std::string rel = kSitePackages + "/" + dist_info + "/METADATA";
    write(rel, metadata);
    metadata_paths_.push_back(rel);
  }

  // Equals the reader's binding as long as the opened project's root is the same text as root(),
  // because the path itself is hashed.
  std::string binding() const { return compute_project_binding(root()); }
  // Hashes the file as it is at the call, so a record made before requirements.txt changes keeps
  // the old hash.
  std::string requirements_hash() const { return core::sha256_label(temp_.read("requirements.txt")); }

  // Exactly these two members: the reader compares the whole object, and one more member makes the
  // owner record invalid.
  Json owner() const {
    return Json{{"authority", "KOVRA_PYTHON_ENVIRONMENT_V1"}, {"project_binding", binding()}};
  }

  // The receipt the executor would write for the files as they are now.
  Json receipt() const {
    // The result is used unchecked, so requirements.txt must hold supported lines whenever a
    // receipt is built. A test that wants unsupported lines has to seal first and write them
    // afterwards.
    auto entries = parse_requirements(temp_.read("requirements.txt"));
    Json checked_requirements = Json::array();
    Json checked_modules = Json::array();
    // One module row per requirement, in file order, as the reader compares the requirement list
    // in order. The package name doubles as the module name, which works for flask and requests; a
    // name with a hyphen would be refused as a module name.
    for (const auto& entry : *entries) {
      checked_requirements.push_back(entry.requirement);
      checked_modules.push_back(Json{{"package", entry.name}, {"module", entry.name}});
    }
    Json packages = Json::array();
    // Rows follow the order of add_package, so row 0 is flask, row 1 requests and row 2 werkzeug;
    // the damaged cases pick rows by these indexes. The reader checks path and content_hash, not
    // name and version, hence the fixed "x" and "1".
    for (const auto& rel : metadata_paths_) {
      packages.push_back(Json{{"name", "x"},
                              {"version", "1"},
                              {"path", rel},
                              {"content_hash", core::sha256_label(temp_.read(rel))}});
    }
    return Json{{"authority", "KOVRA_PYTHON_ENVIRONMENT_V1"},
                {"project_binding", binding()},
                {"requirements_hash", requirements_hash()},
                {"python_version", "3.11.7"},
                {"packages", packages},
                {"import_validation",
                 {{"status", "PASSED"},
                  {"checked_modules", checked_modules},
                  {"policy", "KOVRA_INSTALLED_PACKAGE_IMPORTS_V1"},
                  {"requirements_hash", requirements_hash()},
                  {"checked_requirements", checked_requirements}}},
                {"executable_hash", core::sha256_label(temp_.read(kEnv + "/bin/python"))},
                {"configuration_hash", core::sha256_label(temp_.read(kEnv + "/pyvenv.cfg"))}};
  }

  // Call it after the last change that should count as valid, since it hashes the files as they
  // are now.
  void seal() const { write_json(std::string(kPythonReceiptPath), receipt()); }
  // Starts from a new, fully valid receipt and replaces the stored one, so that what `change` does
  // is the single difference from a ready environment.
  void seal_with(const std::function<void(Json&)>& change) const {
    Json value = receipt();
    change(value);
    write_json(std::string(kPythonReceiptPath), value);
  }

  // A record the reader accepts for the current requirements. It shows up in the facts only while
  // no valid receipt exists.
  Json install_failure() const {
    return Json{{"authority", "KOVRA_PYTHON_ENVIRONMENT_V1"},
                {"project_binding", binding()},
                {"requirements_hash", requirements_hash()},
                {"status", "FAILED"},
                {"code", "PYTHON_WHEEL_UNAVAILABLE"},
                {"message", "ERROR: No matching distribution found for flask==3.0"}};
  }

  // Opens and reads the project anew at each call, so a test can read, change a file and read
  // again.
  Json facts() const {
    auto project = open_project_root(root());
    EXPECT_TRUE(project.has_value()) << project.error();
    auto facts = read_python_environment(*project);
    // ASSERT macros need a function that returns void, so this one uses EXPECT and gives back a
    // text value when the read fails.
    EXPECT_TRUE(facts.has_value()) << facts.error();
    return facts.value_or(Json("failed"));
  }

 private:
  TempProject temp_;
  // Paths relative to the project root, in the form the receipt needs them.
  std::vector<std::string> metadata_paths_;
};

TEST(PythonEnvironment, SealedEnvironmentIsReady) {
  PythonProject p;
  p.seal();
  const Json facts = p.facts();
  // The whole object is compared, so an unexpected member, such as last_install_failure, fails the
  // test as well.
  const Json expected = {
      {"schema_version", 1},
      {"contract", "KOVRA_PYTHON_ENVIRONMENT_V1"},
      {"run_policy", "SNAPSHOT_NO_FLASK_RELOADER_OR_DEBUGGER_V1"},
      {"manifest", "requirements.txt"},
      {"content_hash", p.requirements_hash()},
      {"directory", "target/kovra-python-venv"},
      {"supported", true},
      {"ready", true},
      {"packages", requirements_to_json(*parse_requirements(kFlaskRequirements))},
      {"provider_attempts", 0},
      {"python_version", "3.11.7"},
      {"message", "Python venv และ receipt ตรงกับ requirements ปัจจุบัน; ยังต้องใช้ผล Test/Run จริง"},
  };
  EXPECT_TRUE(core::equal(facts, expected)) << facts.dump();
  // In byte order content_hash comes before contract, since "e" sorts before "r" after the shared
  // "cont"; it is therefore the first member of the canonical text.
  EXPECT_TRUE(core::canonical(facts).starts_with(R"({"content_hash":"sha256:)"));
}

// Neither a requirements.txt in a subfolder nor one spelled with a capital R counts. The second
// needs a file system that tells upper from lower case.
TEST(PythonEnvironment, NoRootRequirementsFileGivesNull) {
  TempProject temp;
  temp.write("main.py", "print(1)\n");
  temp.write("sub/requirements.txt", "flask\n");
  temp.write("Requirements.txt", "flask\n");
  auto project = open_project_root(temp.root().string());
  ASSERT_TRUE(project.has_value());
  auto facts = read_python_environment(*project);
  ASSERT_TRUE(facts.has_value()) << facts.error();
  EXPECT_TRUE(facts->is_null());
}

TEST(PythonEnvironment, UnsupportedRequirementsAreReportedWithoutLookingAtTheEnvironment) {
  PythonProject p;
  // Sealing has to come before the unsupported line is written, because building a receipt parses
  // the requirements.
  p.seal();
  p.write("requirements.txt", "flask\n-e .\n");
  // A failure record made for exactly these requirements is still not weighed.
  p.write_json(std::string(kPythonInstallFailurePath), p.install_failure());
  const Json facts = p.facts();
  EXPECT_EQ(facts["supported"], false);
  EXPECT_EQ(facts["ready"], false);
  EXPECT_TRUE(facts["packages"].is_null());
  EXPECT_EQ(facts["message"], kRequirementsUnsupportedLine);
  // The hash is reported even for requirements that cannot be parsed, as it covers the file's
  // bytes and not its entries.
  EXPECT_EQ(facts["content_hash"], p.requirements_hash());
  EXPECT_FALSE(facts.contains("last_install_failure"));
  EXPECT_FALSE(facts.contains("python_version"));
}

// With no requirement the set of names and the set of covered packages are both empty, so 0 equals
// 0 and the import check passes. The receipt still lists three installed packages, as an empty
// package list would be refused.
TEST(PythonEnvironment, EmptyRequirementsNeedAnEnvironmentWithoutCheckedModules) {
  PythonProject p;
  p.write("requirements.txt", "# nothing yet\n");
  p.seal();
  const Json facts = p.facts();
  EXPECT_EQ(facts["packages"], Json::array());
  EXPECT_EQ(facts["ready"], true) << facts.dump();
}

// One added newline leaves the parsed requirements the same but changes the file's hash. The
// receipt is tied to the bytes, so even such an edit asks for a new install.
TEST(PythonEnvironment, ChangedRequirementsMakeASealedEnvironmentStale) {
  PythonProject p;
  p.seal();
  ASSERT_EQ(p.facts()["ready"], true);
  p.write("requirements.txt", kFlaskRequirements + "\n");
  const Json facts = p.facts();
  EXPECT_EQ(facts["ready"], false);
  EXPECT_EQ(facts["message"], kPythonEnvironmentNotReady);
  EXPECT_FALSE(facts.contains("python_version"));
  EXPECT_EQ(facts["content_hash"], p.requirements_hash());
}

// Without a target folder the owner record already cannot be read. That counts as not ready and
// not as an error, and with no failure record the plain message stays.
TEST(PythonEnvironment, MissingEnvironmentIsNotReady) {
  TempProject temp;
  temp.write("requirements.txt", "flask\n");
  auto project = open_project_root(temp.root().string());
  ASSERT_TRUE(project.has_value());
  auto facts = read_python_environment(*project);
  ASSERT_TRUE(facts.has_value()) << facts.error();
  EXPECT_EQ((*facts)["ready"], false);
  EXPECT_EQ((*facts)["supported"], true);
  EXPECT_EQ((*facts)["message"], kPythonEnvironmentNotReady);
}

// The label becomes part of the test's name, so it must be unique within its suite and hold only
// letters, digits and underscores. The function receives a project that is already sealed and
// ready.
struct Corruption {
  std::string label;
  std::function<void(PythonProject&)> apply;
};

class CorruptedEnvironment : public ::testing::TestWithParam<Corruption> {};

// Every case expects the same message, because the reader does not tell which check failed. The
// requirements stay valid throughout, so "supported" must remain true.
TEST_P(CorruptedEnvironment, IsNotReady) {
  PythonProject p;
  p.seal();
  GetParam().apply(p);
  const Json facts = p.facts();
  EXPECT_EQ(facts["ready"], false) << facts.dump();
  EXPECT_EQ(facts["supported"], true);
  EXPECT_EQ(facts["message"], kPythonEnvironmentNotReady);
  EXPECT_FALSE(facts.contains("python_version"));
  EXPECT_FALSE(facts.contains("last_install_failure"));
}

// The change is captured by copy, since the returned function runs long after this call has ended.
// It writes a new receipt over the one the test has sealed.
auto receipt_change(std::function<void(Json&)> change) {
  return [change](PythonProject& p) { p.seal_with(change); };
}

Json many_rows(std::size_t count, const Json& row) {
  Json rows = Json::array();
  for (std::size_t i = 0; i < count; ++i) rows.push_back(row);
  return rows;
}

// Damage to the owner record and the receipt, with the files they describe left as they were. A
// version needs three parts of at most 2, 2 and 3 digits: "3.123.1" fails on its middle part,
// "3.12" lacks the third, and "3.12.4rc1" has letters in it.
INSTANTIATE_TEST_SUITE_P(
    Records, CorruptedEnvironment,
    ::testing::Values(
        Corruption{"owner_with_extra_key",
                   [](PythonProject& p) {
                     Json owner = p.owner();
                     // Both required members are still right; the extra one alone breaks the
                     // comparison of the whole object.
                     owner["note"] = "x";
                     p.write_json(std::string(kPythonOwnerRecordPath), owner);
                   }},
        Corruption{
            "owner_missing",
            [](PythonProject& p) { std::filesystem::remove(p.path(std::string(kPythonOwnerRecordPath))); }},
        Corruption{"owner_of_other_folder",
                   [](PythonProject& p) {
                     // A record that is valid in itself but bound to another path, as when an
                     // environment is copied along with its project.
                     p.write_json(std::string(kPythonOwnerRecordPath),
                                  Json{{"authority", "KOVRA_PYTHON_ENVIRONMENT_V1"},
                                       {"project_binding", compute_project_binding("/elsewhere")}});
                   }},
        Corruption{"owner_member_twice",
                   [](PythonProject& p) {
                     // Both copies hold the right value, so a parser that kept either one would
                     // accept the record. It has to be refused for the repetition alone.
                     const std::string b = p.binding();
                     p.write(std::string(kPythonOwnerRecordPath),
                             R"({"authority":"KOVRA_PYTHON_ENVIRONMENT_V1","project_binding":")" + b +
                                 R"(","project_binding":")" + b + R"("})");
                   }},
        Corruption{
            "receipt_missing",
            [](PythonProject& p) { std::filesystem::remove(p.path(std::string(kPythonReceiptPath))); }},
        Corruption{"receipt_not_json",
                   [](PythonProject& p) { p.write(std::string(kPythonReceiptPath), "{\"authority\":"); }},
        Corruption{"receipt_over_bound",
                   receipt_change([](Json& r) { r["padding"] = std::string(kPythonRecordMaxBytes, 'x'); })},
        Corruption{"receipt_is_a_link",
                   [](PythonProject& p) {
                     // The link leads to the untouched receipt in the same folder, so reading
                     // through it would find valid content. The refusal must come from the link
                     // itself.
                     std::filesystem::rename(p.path(std::string(kPythonReceiptPath)),
                                             p.path(kEnv + "/real.json"));
                     std::filesystem::create_symlink("real.json", p.path(std::string(kPythonReceiptPath)));
                   }},
        Corruption{"version_of_two_parts", receipt_change([](Json& r) { r["python_version"] = "3.12"; })},
        Corruption{"version_with_suffix", receipt_change([](Json& r) { r["python_version"] = "3.12.4rc1"; })},
        Corruption{"version_not_text", receipt_change([](Json& r) { r["python_version"] = 3.12; })},
        Corruption{"version_part_too_long", receipt_change([](Json& r) { r["python_version"] = "3.123.1"; })},
        Corruption{"receipt_authority", receipt_change([](Json& r) { r["authority"] = "OTHER"; })},
        Corruption{"receipt_binding",
                   receipt_change([](Json& r) { r["project_binding"] = compute_project_binding("/x"); })},
        Corruption{"receipt_requirements_hash",
                   receipt_change([](Json& r) { r["requirements_hash"] = core::sha256_label("x"); })},
        Corruption{"import_validation_missing",
                   receipt_change([](Json& r) { r.erase("import_validation"); })},
        Corruption{"import_status_failed",
                   receipt_change([](Json& r) { r["import_validation"]["status"] = "FAILED"; })},
        Corruption{"import_policy", receipt_change([](Json& r) { r["import_validation"]["policy"] = "V0"; })},
        Corruption{"import_requirements_hash", receipt_change([](Json& r) {
                     r["import_validation"]["requirements_hash"] = core::sha256_label("");
                   })},
        Corruption{"checked_requirements_reordered", receipt_change([](Json& r) {
                     auto& checked = r["import_validation"]["checked_requirements"];
                     // The same two requirements in another order: the list must follow
                     // requirements.txt, not just hold the same entries.
                     std::swap(checked[0], checked[1]);
                   })},
        Corruption{"checked_requirements_with_blanks", receipt_change([](Json& r) {
                     // This is the requirement as the file spells it, while the receipt has to
                     // carry the parsed form without blanks.
                     r["import_validation"]["checked_requirements"][1] = "requests >= 2 , < 3";
                   })},
        Corruption{"requirement_without_checked_module",
                   receipt_change([](Json& r) { r["import_validation"]["checked_modules"].erase(1); })},
        Corruption{"checked_module_of_other_package", receipt_change([](Json& r) {
                     // The rows for flask and requests are still there, so nothing is uncovered;
                     // the row fails because numpy is not among the requirements.
                     r["import_validation"]["checked_modules"].push_back(
                         Json{{"package", "numpy"}, {"module", "numpy"}});
                   })},
        Corruption{"checked_module_package_by_other_spelling", receipt_change([](Json& r) {
                     // Package names are compared exactly with the parsed ones, so "Flask" does
                     // not stand for "flask".
                     r["import_validation"]["checked_modules"][0]["package"] = "Flask";
                   })},
        Corruption{"checked_module_name_invalid", receipt_change([](Json& r) {
                     // Only top-level module names are allowed, and the dot is no valid character
                     // in one.
                     r["import_validation"]["checked_modules"][0]["module"] = "flask.app";
                   })},
        Corruption{"checked_modules_over_128", receipt_change([](Json& r) {
                     auto& modules = r["import_validation"]["checked_modules"];
                     // 129 rows are one more than allowed. Row 0 is then set to requests and rows
                     // 1 to 128 stay flask, so both requirements are covered and the count alone
                     // is wrong.
                     modules = many_rows(129, Json{{"package", "flask"}, {"module", "flask"}});
                     modules[0] = Json{{"package", "requests"}, {"module", "requests"}};
                   })}),
    [](const auto& info) { return info.param.label; });

// Damage to the files themselves or to the paths that lead to them. Cases that change a file and
// leave the receipt test the recorded hash; cases that seal again make the hashes fit, so that the
// content, the size or the number of files must be what is refused.
INSTANTIATE_TEST_SUITE_P(
    Files, CorruptedEnvironment,
    ::testing::Values(
        Corruption{"interpreter_changed", [](PythonProject& p) { p.write(kEnv + "/bin/python", "other"); }},
        Corruption{"interpreter_missing",
                   [](PythonProject& p) { std::filesystem::remove(p.path(kEnv + "/bin/python")); }},
        Corruption{"interpreter_is_a_link",
                   [](PythonProject& p) {
                     // Read through the link, the interpreter would have the very bytes the
                     // receipt names, so a hash check that followed links would pass.
                     std::filesystem::rename(p.path(kEnv + "/bin/python"), p.path(kEnv + "/bin/python3.11"));
                     std::filesystem::create_symlink("python3.11", p.path(kEnv + "/bin/python"));
                   }},
        Corruption{"executable_hash_not_text",
                   receipt_change([](Json& r) { r["executable_hash"] = nullptr; })},
        Corruption{"configuration_changed",
                   [](PythonProject& p) { p.write(kEnv + "/pyvenv.cfg", kConfiguration + "prompt = x\n"); }},
        Corruption{"configuration_without_blanks_around_equals",
                   [](PythonProject& p) {
                     // The line is compared as a whole, blanks around the equals sign included;
                     // only its ends are trimmed. Sealing again keeps the hash right.
                     p.write(kEnv + "/pyvenv.cfg", "include-system-site-packages=false\n");
                     p.seal();
                   }},
        Corruption{"configuration_sees_system_packages",
                   [](PythonProject& p) {
                     // The hash fits after sealing, so this reaches the check of the setting
                     // itself.
                     p.write(kEnv + "/pyvenv.cfg", "include-system-site-packages = true\n");
                     p.seal();
                   }},
        Corruption{"configuration_not_utf8",
                   [](PythonProject& p) {
                     // The isolating line is present and comes first, yet one invalid byte further
                     // on makes the whole file unacceptable.
                     p.write(kEnv + "/pyvenv.cfg", "include-system-site-packages = false\nhome = \xff\n");
                     p.seal();
                   }},
        Corruption{"configuration_over_bound",
                   [](PythonProject& p) {
                     // The valid text plus 16,000 filler bytes goes over the 16,000 limit by the
                     // length of the valid text. The isolating line is still in it, so the size is
                     // what fails.
                     p.write(kEnv + "/pyvenv.cfg",
                             kConfiguration + std::string(kPythonConfigurationMaxBytes, '#'));
                     p.seal();
                   }},
        Corruption{"packages_empty", receipt_change([](Json& r) { r["packages"] = Json::array(); })},
        Corruption{"packages_not_array", receipt_change([](Json& r) { r["packages"] = Json::object(); })},
        Corruption{"package_path_twice",
                   receipt_change([](Json& r) { r["packages"][1] = r["packages"][0]; })},
        Corruption{"packages_over_128",
                   [](PythonProject& p) {
                     // Three packages from the constructor and 126 more make 129, one over the
                     // limit of 128.
                     for (int i = 0; i < 126; ++i)
                       p.add_package("extra" + std::to_string(i) + "-1.dist-info", "x");
                     p.seal();
                   }},
        Corruption{"package_path_outside_environment",
                   [](PythonProject& p) {
                     // The file exists, ends in the right suffix and has the right hash; its path
                     // just does not begin with the environment's folder.
                     p.write("lib/evil-1.0.dist-info/METADATA", "Name: evil\n");
                     p.seal_with([](Json& r) {
                       r["packages"][0]["path"] = "lib/evil-1.0.dist-info/METADATA";
                       r["packages"][0]["content_hash"] = core::sha256_label("Name: evil\n");
                     });
                   }},
        Corruption{"package_path_climbs_out",
                   [](PythonProject& p) {
                     // This path has the right beginning and the right ending, so the two text
                     // checks let it through. Its two ".." parts lead from
                     // target/kovra-python-venv back to the project root, and opening the file has
                     // to refuse them.
                     p.write("evil.dist-info/METADATA", "Name: evil\n");
                     p.seal_with([](Json& r) {
                       r["packages"][0]["path"] = kEnv + "/../../evil.dist-info/METADATA";
                       r["packages"][0]["content_hash"] = core::sha256_label("Name: evil\n");
                     });
                   }},
        Corruption{"package_path_not_metadata", receipt_change([](Json& r) {
                     // A file inside the environment with its correct hash, but not a package's
                     // METADATA, so the suffix check refuses it.
                     r["packages"][0]["path"] = kEnv + "/bin/python";
                     r["packages"][0]["content_hash"] = r["executable_hash"];
                   })},
        Corruption{"package_metadata_changed",
                   [](PythonProject& p) {
                     p.write(kSitePackages + "/requests-2.32.0.dist-info/METADATA",
                             "Name: requests\nVersion: 9\n");
                   }},
        Corruption{"package_metadata_missing",
                   [](PythonProject& p) {
                     // werkzeug is not in requirements.txt, but its file is needed all the same:
                     // each package listed in the receipt is hashed again.
                     std::filesystem::remove(p.path(kSitePackages + "/werkzeug-3.0.1.dist-info/METADATA"));
                   }},
        Corruption{"package_hash_not_text",
                   receipt_change([](Json& r) { r["packages"][2]["content_hash"] = 1; })},
        Corruption{"package_metadata_over_bound",
                   [](PythonProject& p) {
                     // One byte over the limit. The receipt is built for this very content, so the
                     // hash would match if the file were read in full.
                     p.write(kSitePackages + "/flask-3.0.0.dist-info/METADATA",
                             std::string(kPythonMetadataMaxBytes + 1, 'm'));
                     p.seal();
                   }},
        Corruption{"site_packages_through_a_link",
                   [](PythonProject& p) {
                     // The owner record, the receipt and the interpreter lie outside lib and still
                     // pass. The link is met only when the package metadata is opened.
                     std::filesystem::rename(p.path(kEnv + "/lib"), p.path(kEnv + "/lib-real"));
                     std::filesystem::create_directory_symlink("lib-real", p.path(kEnv + "/lib"));
                   }},
        Corruption{"environment_folder_is_a_link",
                   [](PythonProject& p) {
                     // Here every path of the environment goes through the link, so the owner
                     // record, which is read first, already fails.
                     std::filesystem::rename(p.path(kEnv), p.path("target/venv-real"));
                     std::filesystem::create_directory_symlink("venv-real", p.path(kEnv));
                   }}),
    [](const auto& info) { return info.param.label; });

// Covers upper case, blanks around the line together with Windows line ends, and a last line
// without a newline, which the search must still examine.
TEST(PythonEnvironment, ConfigurationLineIsComparedInLowerCaseAndTrimmed) {
  for (const char* cfg : {"INCLUDE-SYSTEM-SITE-PACKAGES = FALSE\n",
                          "home = /usr\r\n  include-system-site-packages = False \r\n",
                          "include-system-site-packages = false"}) {
    PythonProject p;
    p.write(kEnv + "/pyvenv.cfg", cfg);
    // The new configuration has to be in place before sealing, or its hash would not fit and the
    // line would never be looked at.
    p.seal();
    EXPECT_EQ(p.facts()["ready"], true) << cfg;
  }
}

TEST(PythonEnvironment, ReceiptOf128PackagesAnd128CheckedModulesIsAccepted) {
  PythonProject p;
  // 3 + 125 gives exactly 128 packages, the most a receipt may list.
  for (int i = 0; i < 125; ++i) p.add_package("extra" + std::to_string(i) + "-1.dist-info", "x");
  // Fills the list from 2 rows to 128 with copies of the flask row. Repeated rows are allowed, and
  // the requests row stays in place, so both requirements remain covered.
  p.seal_with([](Json& r) {
    auto& modules = r["import_validation"]["checked_modules"];
    while (modules.size() < kPythonMaxCheckedModules) modules.push_back(modules[0]);
  });
  EXPECT_EQ(p.facts()["ready"], true);
}

// Coverage counts different packages and not rows: three rows still cover two packages, which
// equals the two requirements.
TEST(PythonEnvironment, EveryRequirementMayBeCheckedThroughSeveralModules) {
  PythonProject p;
  p.seal_with([](Json& r) {
    r["import_validation"]["checked_modules"].push_back(
        Json{{"package", "flask"}, {"module", "_flask_extra"}});
  });
  EXPECT_EQ(p.facts()["ready"], true);
}

// There is an owner record but no receipt, so the environment is not ready and the failure record
// is read next.
TEST(PythonEnvironment, MatchingInstallFailureIsShown) {
  PythonProject p;
  p.write_json(std::string(kPythonInstallFailurePath), p.install_failure());
  const Json facts = p.facts();
  EXPECT_EQ(facts["ready"], false);
  EXPECT_EQ(facts["message"], kPythonEnvironmentInstallFailed);
  // Three members are passed on. The record's authority, binding and status are checked but left
  // out of the facts.
  const Json expected = {{"code", "PYTHON_WHEEL_UNAVAILABLE"},
                         {"message", "ERROR: No matching distribution found for flask==3.0"},
                         {"requirements_hash", p.requirements_hash()}};
  EXPECT_TRUE(core::equal(facts["last_install_failure"], expected)) << facts.dump();
}

// The failure record matches in every respect, yet the reader returns the ready facts before it
// would read one.
TEST(PythonEnvironment, InstallFailureBesideAValidReceiptIsNotLookedAt) {
  PythonProject p;
  p.seal();
  p.write_json(std::string(kPythonInstallFailurePath), p.install_failure());
  const Json facts = p.facts();
  EXPECT_EQ(facts["ready"], true);
  EXPECT_FALSE(facts.contains("last_install_failure"));
}

// The function gets the project and the record, and may change either one; the record is written
// to disk only afterwards.
struct StaleFailure {
  std::string label;
  std::function<void(PythonProject&, Json&)> apply;
};

class IgnoredInstallFailure : public ::testing::TestWithParam<StaleFailure> {};

TEST_P(IgnoredInstallFailure, LeavesTheNotReadyFacts) {
  PythonProject p;
  // Made before the change is applied, so when a case rewrites requirements.txt the record still
  // carries the old hash.
  Json record = p.install_failure();
  GetParam().apply(p, record);
  p.write_json(std::string(kPythonInstallFailurePath), record);
  const Json facts = p.facts();
  EXPECT_EQ(facts["ready"], false);
  EXPECT_EQ(facts["message"], kPythonEnvironmentNotReady);
  EXPECT_FALSE(facts.contains("last_install_failure")) << facts.dump();
}

// In each case the record or the owner record beside it misses one condition. Only two codes are
// accepted, which is why PYTHON_REQUIREMENTS_CHANGED is ignored although everything else fits.
INSTANTIATE_TEST_SUITE_P(
    Cases, IgnoredInstallFailure,
    ::testing::Values(
        StaleFailure{"requirements_changed_since",
                     [](PythonProject& p, Json&) { p.write("requirements.txt", "flask==3.1\n"); }},
        StaleFailure{"code_requirements_changed",
                     [](PythonProject&, Json& r) { r["code"] = "PYTHON_REQUIREMENTS_CHANGED"; }},
        StaleFailure{"other_folder",
                     [](PythonProject&, Json& r) { r["project_binding"] = compute_project_binding("/x"); }},
        StaleFailure{"other_authority", [](PythonProject&, Json& r) { r["authority"] = "X"; }},
        StaleFailure{"status_not_failed", [](PythonProject&, Json& r) { r["status"] = "PASSED"; }},
        StaleFailure{"message_over_8000_bytes",
                     [](PythonProject&, Json& r) {
                       // 8,001 bytes is one too many for the message, while the record as a whole
                       // stays far below its own limit of 128,000 bytes.
                       r["message"] = std::string(kPythonInstallFailureMessageMaxBytes + 1, 'e');
                     }},
        StaleFailure{"message_not_text", [](PythonProject&, Json& r) { r["message"] = Json::array(); }},
        StaleFailure{"owner_missing",
                     [](PythonProject& p, Json&) {
                       // The failure record is complete here. It counts only next to an owner
                       // record that names this folder.
                       std::filesystem::remove(p.path(std::string(kPythonOwnerRecordPath)));
                     }},
        StaleFailure{"owner_with_extra_key",
                     [](PythonProject& p, Json&) {
                       Json owner = p.owner();
                       owner["extra"] = true;
                       p.write_json(std::string(kPythonOwnerRecordPath), owner);
                     }}),
    [](const auto& info) { return info.param.label; });

// The upper end of the message limit, which is still allowed, together with the second accepted
// code.
TEST(PythonEnvironment, InstallFailureMessageOfExactly8000BytesIsShown) {
  PythonProject p;
  Json record = p.install_failure();
  record["code"] = "PYTHON_DEPENDENCY_INSTALL_FAILED";
  record["message"] = std::string(kPythonInstallFailureMessageMaxBytes, 'e');
  p.write_json(std::string(kPythonInstallFailurePath), record);
  const Json facts = p.facts();
  EXPECT_EQ(facts["last_install_failure"]["code"], "PYTHON_DEPENDENCY_INSTALL_FAILED");
  EXPECT_EQ(facts["last_install_failure"]["message"].get<std::string>().size(), 8000u);
}

TEST(PythonEnvironment, UnreadableRequirementsFileIsAnError) {
  // Not UTF-8, and larger than a preview may be: both are the project's requirements file, which
  // the reader refuses; the facts fail rather than treat the project as one without requirements.
  for (const std::string& bytes :
       {std::string("flask\n\xff\xfe\n"), std::string(kPreviewMaxBytes + 1, '#')}) {
    TempProject temp;
    temp.write("requirements.txt", bytes);
    auto project = open_project_root(temp.root().string());
    ASSERT_TRUE(project.has_value());
    // The expected text is taken from the file reader itself, so the test checks that its message
    // is passed on unchanged, whichever of the two reasons applies.
    auto expected = preview_file(*project, project->id, "requirements.txt");
    ASSERT_FALSE(expected.has_value());
    auto facts = read_python_environment(*project);
    ASSERT_FALSE(facts.has_value());
    EXPECT_EQ(facts.error(), expected.error());
  }
}

// An opened project stands for one particular folder and not just for a path, so a replaced folder
// must give an error rather than facts about the new one.
TEST(PythonEnvironment, ScanFailureIsAnError) {
  TempProject temp;
  temp.write("requirements.txt", "flask\n");
  auto project = open_project_root(temp.root().string());
  ASSERT_TRUE(project.has_value());
  // The folder that was opened is gone and another one stands at its path.
  std::filesystem::rename(temp.root(), temp.outside() / "moved");
  std::filesystem::create_directory(temp.root());
  // The new folder holds the same requirements, so a reader that went by the path alone would
  // report an ordinary project that is not ready.
  std::ofstream(temp.root() / "requirements.txt") << "flask\n";
  auto expected = scan_project_space(*project);
  ASSERT_FALSE(expected.has_value());
  auto facts = read_python_environment(*project);
  ASSERT_FALSE(facts.has_value());
  EXPECT_EQ(facts.error(), expected.error());
}

// The link leads to a regular file within the project, but the root entry is examined without
// following it. The project therefore counts as one without requirements, and that is no error.
TEST(PythonEnvironment, RequirementsFileThatIsALinkIsNotTheProjects) {
  TempProject temp;
  temp.write("deps/requirements.txt", "flask\n");
  std::filesystem::create_symlink("deps/requirements.txt", temp.path("requirements.txt"));
  auto project = open_project_root(temp.root().string());
  ASSERT_TRUE(project.has_value());
  auto facts = read_python_environment(*project);
  ASSERT_TRUE(facts.has_value()) << facts.error();
  EXPECT_TRUE(facts->is_null());
}

// One bounded read: a path relative to the project root, the limit in bytes and the exact message
// to expect.
struct FileCase {
  std::string label;
  std::string rel;
  std::size_t limit;
  std::string expected_error;  // empty: the read succeeds
};

class EnvironmentFileRead : public ::testing::TestWithParam<FileCase> {};

TEST_P(EnvironmentFileRead, ChecksPathAndBound) {
  TempProject temp;
  temp.write("target/kovra-python-venv/ten.txt", "0123456789");
  temp.write("outside.txt", "secret");
  // From target/kovra-python-venv the two ".." lead to the project root, so the link has a real
  // target and is not refused for being broken.
  std::filesystem::create_symlink("../../outside.txt", temp.path("target/kovra-python-venv/link.txt"));
  auto bytes = read_environment_file(temp.root().string(), GetParam().rel, GetParam().limit);
  if (GetParam().expected_error.empty()) {
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    EXPECT_EQ(*bytes, "0123456789");
  } else {
    ASSERT_FALSE(bytes.has_value());
    EXPECT_EQ(bytes.error(), GetParam().expected_error);
  }
}

// The file has 10 bytes: a limit of 10 lets it through, a limit of 9 does not. The messages that
// speak of Node come from the shared runtime path check, which runs before the file is opened and
// whose text is returned as it is.
INSTANTIATE_TEST_SUITE_P(
    Cases, EnvironmentFileRead,
    ::testing::Values(
        FileCase{"at_limit", "target/kovra-python-venv/ten.txt", 10, ""},
        FileCase{"over_limit", "target/kovra-python-venv/ten.txt", 9,
                 "Python environment metadata exceeds bound"},
        FileCase{"missing", "target/kovra-python-venv/none.txt", 10, "Node runtime file unavailable"},
        FileCase{"link", "target/kovra-python-venv/link.txt", 10, "Node runtime does not follow links"},
        FileCase{"parent_component", "target/../outside.txt", 10, "Node runtime path invalid"},
        FileCase{"folder", "target/kovra-python-venv", 10, "Node runtime path outside project"}),
    [](const auto& info) { return info.param.label; });

TEST(PythonEnvironment, EnvironmentJsonRefusesWhatTheExecutorNeverWrites) {
  TempProject temp;
  temp.write("target/kovra-python-venv/bad.json", "{\"a\":");
  // What follows the byte-order mark is valid JSON, so the mark is the one reason to refuse the
  // file.
  temp.write("target/kovra-python-venv/bom.json", "\xEF\xBB\xBF{}");
  temp.write("target/kovra-python-venv/ok.json", R"({"a":[1,"\u00e9"]})");
  const std::string root = temp.root().string();
  EXPECT_EQ(read_environment_json(root, "target/kovra-python-venv/bad.json").error(),
            "Invalid Python environment receipt");
  EXPECT_EQ(read_environment_json(root, "target/kovra-python-venv/bom.json").error(),
            "Invalid Python environment receipt");
  auto ok = read_environment_json(root, "target/kovra-python-venv/ok.json");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)["a"][1], "\u00e9");
}

TEST(PythonEnvironment, HashesAndBinding) {
  EXPECT_EQ(sha256_text(""), "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(compute_project_binding("/home/u/app"), sha256_text("/home/u/app"));
  EXPECT_EQ(compute_project_binding("\\\\?\\C:\\app"), sha256_text("C:\\app"));
  EXPECT_NE(compute_project_binding("/home/u/app"), compute_project_binding("/home/u/app2"));
}

// A real virtual environment made by the installed Python, with copies and without the lib64 link,
// sealed by hand (installing packages would need the network): its interpreter and pyvenv.cfg are
// the ones the check must hash and read.
TEST(PythonEnvironment, RealVirtualEnvironmentIsReady) {
  TempProject temp;
  temp.write("requirements.txt", "kovra-probe==1.0\n");
  const std::filesystem::path env = temp.path(kEnv);
  // The quotes keep a path with blanks in one piece for the shell; a path that itself holds a
  // single quote would break the command.
  const std::string create = "python3 -m venv --copies --without-pip '" + env.string() + "' 2>&1";
  ASSERT_EQ(std::system(create.c_str()), 0);
  std::error_code ignored;
  if (std::filesystem::is_symlink(env / "lib64")) std::filesystem::remove(env / "lib64", ignored);

  // The version and the packages folder depend on the installed Python, so its own copy is asked
  // for both. -I keeps the user's Python settings and packages out of the answer. The version must
  // be three plain numbers, so a pre-release Python would make this test fail.
  const std::string ask = "'" + (env / "bin/python").string() +
                          "' -I -c 'import platform,sysconfig;print(platform.python_version());"
                          "print(sysconfig.get_paths()[\"purelib\"])'";
  FILE* pipe = ::popen(ask.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[4096];
  std::string version;
  std::string purelib;
  // The lines must be read in the order the command prints them: first the version, then the
  // folder.
  if (std::fgets(line, sizeof line, pipe) != nullptr) version = line;
  if (std::fgets(line, sizeof line, pipe) != nullptr) purelib = line;
  // Closing waits for Python to end and gives its exit status, so a failed command is noticed here
  // and not later as an odd path.
  ASSERT_EQ(::pclose(pipe), 0);
  // Cuts off the line end. If nothing was read, the search gives npos, and npos + 1 is 0, so the
  // call is still valid on an empty string.
  version.erase(version.find_last_not_of("\n") + 1);
  purelib.erase(purelib.find_last_not_of("\n") + 1);
  const std::string prefix = temp.root().string() + "/";
  ASSERT_TRUE(purelib.starts_with(prefix)) << purelib;
  // Python prints an absolute path while the receipt needs one relative to the project: with a
  // root of /tmp/p, "/tmp/p/target/..." becomes "target/...".
  const std::string metadata = purelib.substr(prefix.size()) + "/kovra_probe-1.0.dist-info/METADATA";
  // Nothing is really installed; this file alone stands for the package, as the reader hashes
  // metadata and imports nothing.
  temp.write(metadata, "Metadata-Version: 2.1\nName: kovra-probe\nVersion: 1.0\n");

  const std::string binding = compute_project_binding(temp.root().string());
  const std::string requirements_hash = core::sha256_label(temp.read("requirements.txt"));
  temp.write(std::string(kPythonOwnerRecordPath),
             Json{{"authority", "KOVRA_PYTHON_ENVIRONMENT_V1"}, {"project_binding", binding}}.dump());
  // Built only now because it hashes the interpreter, the configuration and the metadata, which
  // must all have their final content. The module is kovra_probe, since a hyphen is not allowed in
  // a module name.
  const Json receipt = {
      {"authority", "KOVRA_PYTHON_ENVIRONMENT_V1"},
      {"project_binding", binding},
      {"requirements_hash", requirements_hash},
      {"python_version", version},
      {"packages", Json::array({Json{{"name", "kovra-probe"},
                                     {"version", "1.0"},
                                     {"path", metadata},
                                     {"content_hash", core::sha256_label(temp.read(metadata))}}})},
      {"import_validation",
       {{"status", "PASSED"},
        {"checked_modules", Json::array({Json{{"package", "kovra-probe"}, {"module", "kovra_probe"}}})},
        {"policy", "KOVRA_INSTALLED_PACKAGE_IMPORTS_V1"},
        {"requirements_hash", requirements_hash},
        {"checked_requirements", Json::array({"kovra-probe==1.0"})}}},
      {"executable_hash", core::sha256_label(TempProject::read_file(env / "bin/python"))},
      {"configuration_hash", core::sha256_label(TempProject::read_file(env / "pyvenv.cfg"))}};
  temp.write(std::string(kPythonReceiptPath), receipt.dump());

  auto project = open_project_root(temp.root().string());
  ASSERT_TRUE(project.has_value());
  auto facts = read_python_environment(*project);
  ASSERT_TRUE(facts.has_value()) << facts.error();
  EXPECT_EQ((*facts)["ready"], true) << facts->dump();
  EXPECT_EQ((*facts)["python_version"], version);
}

}  // namespace
}  // namespace kovra::runtime
