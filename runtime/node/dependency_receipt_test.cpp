// The dependency receipt written into node_modules: the hash of its inputs, the file and its refusals.
#include "runtime/node/typescript_runtime.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/hash.hpp"
#include "platform/process/test_support.hpp"
#include "runtime/node/node_fixture_test.hpp"

namespace kovra::runtime {
namespace {

using namespace testing_node;
namespace fs = std::filesystem;

// Builds the expected hash independently of the code under test, from text such as
// [["package.json","sha256:..."]] without spaces. Names are not escaped, so they must hold no
// quote or backslash.
std::string document_hash(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string document = "[";
  for (const auto& [name, content] : files) {
    if (document.size() > 1) document += ",";
    document += "[\"" + name + "\",\"" + core::sha256_label(content) + "\"]";
  }
  return core::sha256_label(document + "]");
}

TEST(DependencyReceipt, HashCoversInputsInOrder) {
  fixture::Folder dir;
  auto project = open_project_root(dir.path());
  ASSERT_TRUE(project);
  // With no input file present the hashed document is an empty array; that is a valid hash, not an
  // error.
  EXPECT_EQ(compute_dependency_hash(*project).value(), core::sha256_label("[]"));

  // Written in the opposite order to the expected document, so the order must come from the code's
  // own list and not from when the files were created.
  dir.write("yarn.lock", "# yarn\n");
  dir.write("package.json", "{\"name\":\"app\"}");
  dir.write("README.md", "not an input");
  const std::string two = document_hash({{"package.json", "{\"name\":\"app\"}"}, {"yarn.lock", "# yarn\n"}});
  EXPECT_EQ(compute_dependency_hash(*project).value(), two);
  // The label is "sha256:", 7 characters, followed by 64 hexadecimal digits.
  EXPECT_EQ(two.size(), 71u);

  // Same bytes written again: times play no part.
  dir.write("package.json", "{\"name\":\"app\"}");
  EXPECT_EQ(compute_dependency_hash(*project).value(), two);
  // The new name has the same length as the old one, so only a hash of the content can tell the
  // two apart.
  dir.write("package.json", "{\"name\":\"apq\"}");
  EXPECT_NE(compute_dependency_hash(*project).value(), two);

  // Each file holds its own name, which makes every content different: a swapped, missing or
  // doubled entry would change the hash. The expected order below is fixed, not alphabetical,
  // since package-lock.json comes before npm-shrinkwrap.json.
  for (const char* name : {"package-lock.json", "npm-shrinkwrap.json", "pnpm-lock.yaml"})
    dir.write(name, name);
  EXPECT_EQ(compute_dependency_hash(*project).value(),
            document_hash({{"package.json", "{\"name\":\"apq\"}"},
                           {"package-lock.json", "package-lock.json"},
                           {"npm-shrinkwrap.json", "npm-shrinkwrap.json"},
                           {"pnpm-lock.yaml", "pnpm-lock.yaml"},
                           {"yarn.lock", "# yarn\n"}}));
}

TEST(DependencyReceipt, WritesTheHashIntoNodeModules) {
  fixture::Folder dir;
  dir.write("package.json", "{}");
  dir.write("yarn.lock", "lock");
  auto project = open_project_root(dir.path());
  ASSERT_TRUE(project);
  // The folder must be absent at first, so that the call has to create it and the mode checked
  // further down is the one the call gave it.
  ASSERT_FALSE(fs::exists(dir.file("node_modules")));
  ASSERT_TRUE(write_dependency_receipt(*project));
  const std::string receipt = read_all(dir.file("node_modules/.kovra-dependencies.json"));
  EXPECT_EQ(receipt, document_hash({{"package.json", "{}"}, {"yarn.lock", "lock"}}));
  EXPECT_EQ(receipt.size(), 71u);  // no quotes, no line feed
  // Private like every record the application keeps.
  struct stat st {};
  // The mask 0777 keeps the permission bits and drops the file type that st_mode also carries.
  ASSERT_EQ(::stat(dir.file(std::string(kDependencyReceiptPath)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.file("node_modules").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A lockfile appearing later changes the current hash, and the receipt no longer matches it.
  dir.write("package-lock.json", "{}");
  EXPECT_NE(compute_dependency_hash(*project).value(), receipt);

  // Writing again replaces the whole content and leaves no temporary file behind.
  ASSERT_TRUE(write_dependency_receipt(*project));
  EXPECT_EQ(read_all(dir.file("node_modules/.kovra-dependencies.json")),
            compute_dependency_hash(*project).value());
  // The iterator leaves out "." and "..", so the receipt alone counts as 1 and a leftover
  // temporary file would make it 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.file("node_modules")), fs::directory_iterator()), 1);
}

// Both names of a hard link share one file, so writing in place would change the victim too. The
// test passes only if the receipt's name ends up on a different file while the old one keeps its
// bytes.
TEST(DependencyReceipt, ReplacesAHardLinkedReceiptWithoutWritingThroughIt) {
  fixture::Folder dir;
  fixture::Folder outside;
  dir.write("package.json", "{}");
  const std::string victim = outside.write("victim.txt", "keep me");
  fs::create_directories(dir.file("node_modules"));
  fs::create_hard_link(victim, dir.file("node_modules/.kovra-dependencies.json"));
  auto project = open_project_root(dir.path());
  ASSERT_TRUE(project);
  ASSERT_TRUE(write_dependency_receipt(*project));
  EXPECT_EQ(read_all(victim), "keep me");
  EXPECT_EQ(read_all(dir.file("node_modules/.kovra-dependencies.json")),
            document_hash({{"package.json", "{}"}}));
}

// Each case arranges one obstacle in fresh folders before the project is opened, then checks the
// exact message and that nothing was left behind. The second folder stands for everything outside
// the project.
TEST(DependencyReceipt, RefusalCases) {
  struct Case {
    const char* name;
    std::function<void(const fixture::Folder& dir, const fixture::Folder& outside)> arrange;
    std::string error;  // empty: the preview's message for the oversized lockfile
  };
  const Case cases[] = {
      {"modules_link",
       [](const auto& dir, const auto& outside) {
         fs::create_directory_symlink(outside.path(), dir.file("node_modules"));
       },
       "Dependency directory cannot be a link"},
      {"dangling_modules_link",
       [](const auto& dir, const auto& outside) {
         // The target "gone" is never created, which sets this apart from the case above: the link
         // leads nowhere, and another message is expected.
         fs::create_directory_symlink(outside.file("gone"), dir.file("node_modules"));
       },
       "Cannot create dependency receipt directory"},
      {"receipt_link_to_nothing",
       [](const auto& dir, const auto& outside) {
         fs::create_directories(dir.file("node_modules"));
         // Following this link on writing would create made.txt in the outside folder, which the
         // emptiness check in the loop would catch.
         fs::create_symlink(outside.file("made.txt"), dir.file("node_modules/.kovra-dependencies.json"));
       },
       "Dependency receipt cannot be a link"},
      {"modules_is_a_file", [](const auto& dir, const auto&) { dir.write("node_modules", "file"); },
       "Cannot record completed dependency installation"},
      {"receipt_is_a_folder",
       [](const auto& dir, const auto&) {
         // The receipt's own name becomes a folder, and the child "x" keeps it from being empty,
         // so a file cannot simply take its place.
         fs::create_directories(dir.file("node_modules/.kovra-dependencies.json/x"));
       },
       "Cannot record completed dependency installation"},
      {"lockfile_too_large",
       [](const auto& dir, const auto&) {
         fs::create_directories(dir.file("node_modules"));
         dir.write("package-lock.json", std::string(3'000'000, ' '));
       },
       ""},
  };
  for (const auto& c : cases) {
    fixture::Folder dir;
    fixture::Folder outside;
    dir.write("package.json", "{}");
    c.arrange(dir, outside);
    auto project = open_project_root(dir.path());
    ASSERT_TRUE(project);
    std::string expected = c.error;
    // The message is taken from a preview of the same lockfile, so the case demands that the
    // receipt code passes that error on unchanged, whatever its wording.
    if (expected.empty()) expected = error_of(preview_file(*project, project->id, "package-lock.json"));
    auto result = write_dependency_receipt(*project);
    EXPECT_EQ(error_of(result), expected) << c.name;
    // Nothing was written anywhere: not at a link's target, not beside the project.
    EXPECT_TRUE(fs::is_empty(outside.path())) << c.name;
    // This check follows links and is false for a folder or a missing target, so it also holds for
    // the cases that put a link or a folder at this name.
    EXPECT_FALSE(fs::is_regular_file(dir.file("node_modules/.kovra-dependencies.json"))) << c.name;
  }
}

}  // namespace
}  // namespace kovra::runtime
