// The description of a project for the service: the arguments only by count, bytes and NUL, the
// pipeline member only when asked, the open project matched by id, and a second catalogue that
// notices a changed file.
#include "app/runs/project_description.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "runtime/scan/project_fixture_test.hpp"

namespace kovra::app {
namespace {

using core::Json;

// Builds a scan result by hand, so the body can be tested without touching a disk. The facts hold
// "has_bin" because the body leaves them out without it; its value false doesn't matter, only its
// presence.
runtime::runs::RequirementScan described_with(std::vector<runtime::FileHash> files) {
  runtime::runs::RequirementScan described;
  described.catalogue.manifest = std::move(files);
  described.runtime_facts = Json{{"has_bin", false}, {"observations", Json::object()}};
  return described;
}

TEST(RuntimeRequestBody, TheArgumentsTravelOnlyAsCountBytesAndNul) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::uint64_t count;
    std::uint64_t bytes;
    bool nul;
  };
  // The sums are of bytes: "a" and "b c" give 1 + 3 = 4, three Thai characters of 3 bytes each and
  // a 2-byte "é" give 9 + 2 = 11, and "ok" with the three bytes around the NUL gives 5. The
  // explicit length 3 keeps the string from ending at its NUL.
  const Case cases[] = {
      {"none", {}, 0, 0, false},
      {"a letter and a text with a space", {"a", "b c"}, 2, 4, false},
      {"non-ASCII letters count their UTF-8 bytes", {"ไทย", "é"}, 2, 11, false},
      {"a NUL inside one argument", {"ok", std::string("a\0b", 3)}, 2, 5, true},
  };
  const auto described = described_with({{"main.py", "sha256:aa"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json body = runtime_request_body({"project-1", "run-1", Action::Test, c.args}, described);
    EXPECT_EQ(body["argument_count"], c.count);
    EXPECT_EQ(body["argument_bytes"], c.bytes);
    EXPECT_EQ(body["arguments_have_nul"], c.nul);
    for (const std::string& arg : c.args) {
      // A one-letter argument such as "a" occurs in the member names anyway, so only longer texts
      // can show a leak.
      if (arg.size() > 1) {
        EXPECT_EQ(body.dump().find(arg), std::string::npos);
      }
    }
  }
}

TEST(RuntimeRequestBody, DescribesTheFilesFactsAndRequest) {
  // "b.py" stands before "a.py" on purpose: the files must keep the order of the catalogue, while
  // the canonical text sorts the member names.
  const auto described = described_with({{"b.py", "sha256:bb"}, {"a.py", "sha256:aa"}});
  const std::vector<std::string> none;
  // The last value sets has_input; pipeline keeps its default false, so the expected text has no
  // "pipeline" member.
  const Json plain = runtime_request_body({"project-1", "run-1", Action::Run, none, true}, described);
  EXPECT_EQ(
      core::canonical(plain),
      R"({"action":"run","argument_bytes":0,"argument_count":0,"arguments_have_nul":false,)"
      R"("current_files":[{"content_hash":"sha256:bb","path":"b.py"},{"content_hash":"sha256:aa","path":"a.py"}],)"
      R"("has_input":true,"project_id":"project-1","run_id":"run-1",)"
      R"("runtime_facts":{"has_bin":false,"observations":{}}})");
  const Json pipeline =
      runtime_request_body({"project-1", "run-1", Action::Build, none, false, true}, described);
  EXPECT_EQ(pipeline["pipeline"], true);
}

TEST(ProjectDescription, TheOpenProjectIsCopiedOnlyUnderItsOwnId) {
  runtime::fixture::Folder folder;
  folder.write("main.py", "print(1)\n");
  Projects projects;
  // No project is open yet, which gives the same answer as another project being open.
  EXPECT_EQ(copy_open_project(projects, "project-x").error(), kProjectChanged);
  auto space = runtime::open_project_root(folder.path());
  ASSERT_TRUE(space) << space.error();
  **projects.space.lock() = *space;
  EXPECT_EQ(copy_open_project(projects, "project-x").error(), kProjectChanged);
  auto copy = copy_open_project(projects, space->id);
  ASSERT_TRUE(copy) << copy.error();
  EXPECT_EQ(copy->root, space->root);
}

TEST(ProjectDescription, ASecondCatalogueNoticesAChangedFile) {
  runtime::fixture::Folder folder;
  folder.write("main.py", "print(1)\n");
  auto space = runtime::open_project_root(folder.path());
  ASSERT_TRUE(space) << space.error();
  core::TaskPool pool;
  auto described = describe_project_on_pool(pool, *space);
  ASSERT_TRUE(described) << described.error();
  ASSERT_EQ(described->catalogue.manifest.size(), 1u);
  EXPECT_TRUE(described->runtime_facts.contains("has_bin"));

  // A reference into the first description, so every check below compares with the files as they
  // were before the writes.
  const auto& files = described->catalogue.manifest;
  EXPECT_TRUE(ensure_project_unchanged(*space, files, "changed"));
  folder.write("main.py", "print(22)\n");
  EXPECT_EQ(ensure_project_unchanged(*space, files, "changed").error(), "changed");
  // The first text is put back so that the new file is the only difference left. It is empty, yet
  // it makes the list one entry longer, and that alone must count as a change.
  folder.write("main.py", "print(1)\n");
  folder.write("extra.py", "");
  EXPECT_EQ(ensure_project_unchanged(*space, files, "changed").error(), "changed");
}

}  // namespace
}  // namespace kovra::app
