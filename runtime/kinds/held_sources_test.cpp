// The content hashes of the sources the catalogue cannot hold: taken from all their bytes, and read
// again only when a file's identity, size or times moved since its last settled reading.
#include "runtime/kinds/held_sources.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/hash.hpp"
#include "runtime/scan/project_fixture_test.hpp"

namespace kovra::runtime {
namespace {

using fixture::Folder;

std::expected<std::vector<FileHash>, std::string> hashes_of(const ProjectSpace& project) {
  auto scan = scan_project_space(project);
  if (!scan) return std::unexpected(scan.error());
  auto held = uncatalogued_sources(project, *scan);
  if (!held) return std::unexpected(held.error());
  return held_source_hashes(project, *held);
}

// A generated table past the catalogue's 1.5 MB and a source with a Latin-1 comment: each read again
// until its last change has settled, then recalled until its bytes are rewritten, at the same size.
TEST(HeldSourceHashes, AnUnchangedSourceIsReadOnceAndARewrittenOneAgain) {
  Folder folder;
  const std::string table = "// generated\n" + std::string(1'600'000, 'a') + "\nint rows() { return 1; }\n";
  const std::string latin1 =
      "// Gr\xe4"
      "bsch\nconst char* name() { return \"a\"; }\n";
  folder.write("src/big_table.cpp", table);
  folder.write("src/stock.cpp", latin1);
  folder.write("src/main.cpp", "int main() { return 0; }\n");
  auto project = open_project_root(folder.path());
  ASSERT_TRUE(project) << project.error();
  const ScanCache& cache = *project->scan_cache;

  const std::vector<FileHash> expected = {{"src/big_table.cpp", core::sha256_label(table)},
                                          {"src/stock.cpp", core::sha256_label(latin1)}};
  auto first = hashes_of(*project);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, expected);
  // Just written: a change in the same tick would not move the stamps, so nothing is recalled yet.
  ASSERT_TRUE(hashes_of(*project));
  EXPECT_EQ(cache.held_sources_read(), 4u);

  std::this_thread::sleep_for(std::chrono::milliseconds(2'100));
  ASSERT_TRUE(hashes_of(*project));
  EXPECT_EQ(cache.held_sources_read(), 6u);
  auto recalled = hashes_of(*project);
  ASSERT_TRUE(recalled) << recalled.error();
  EXPECT_EQ(*recalled, expected);
  EXPECT_EQ(cache.held_sources_read(), 6u);

  // The same size and another byte: its status change time moved, so it is read again.
  std::string edited = table;
  edited[20] = 'b';
  folder.write("src/big_table.cpp", edited);
  auto again = hashes_of(*project);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)[0].content_hash, core::sha256_label(edited));
  EXPECT_EQ((*again)[1].content_hash, core::sha256_label(latin1));
  EXPECT_EQ(cache.held_sources_read(), 7u);
}

}  // namespace
}  // namespace kovra::runtime
