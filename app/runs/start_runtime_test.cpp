// The run snapshot hash: the catalogue's pairs in its order, without the paths a run may change,
// hashed over their compact JSON text.
#include "app/runs/start_runtime.hpp"

#include <gtest/gtest.h>

#include "core/hash.hpp"

namespace kovra::app {
namespace {

TEST(RunSnapshotHash, LeavesOutExactlyTheMutablePaths) {
  const std::vector<runtime::FileHash> catalogue = {
      {"src/แอป.py", "sha256:01"}, {"Cargo.lock", "sha256:02"}, {"web/Cargo.lock", "sha256:03"}};
  // Written out by hand: members in byte order, raw UTF-8, no white space.
  EXPECT_EQ(run_snapshot_hash(catalogue, {"Cargo.lock", "web/cargo.lock"}),
            core::sha256_label(R"([{"content_hash":"sha256:01","path":"src/แอป.py"},)"
                               R"({"content_hash":"sha256:03","path":"web/Cargo.lock"}])"));
  EXPECT_EQ(run_snapshot_hash({}, {"Cargo.lock"}), core::sha256_label("[]"));
  // A change to a mutable path leaves the hash alone; any other change moves it.
  auto edited = catalogue;
  edited[1].content_hash = "sha256:ff";
  EXPECT_EQ(run_snapshot_hash(edited, {"Cargo.lock"}), run_snapshot_hash(catalogue, {"Cargo.lock"}));
  edited[2].content_hash = "sha256:ff";
  EXPECT_NE(run_snapshot_hash(edited, {"Cargo.lock"}), run_snapshot_hash(catalogue, {"Cargo.lock"}));
}

}  // namespace
}  // namespace kovra::app
