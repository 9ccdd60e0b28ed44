// Where the links of a walked tree lead (project_tree.hpp): each one followed as the system resolves
// it, name by name through the records of the folders on its way (which the walk has just brought up
// to date), through the links on the way, ".." taken from the real folder reached so far. A link
// whose way leaves the tree is handed back, written out, to be judged where it leads; one that stays
// inside leads to entries the walk judges anyway, and one that leads nowhere inside or goes in a
// circle is the tree's own. No system call.
#pragma once
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/process/project_tree.hpp"
#include "runtime/process/tree_records.hpp"

namespace kovra::runtime::process::tree {

// A link met in the tree: its node, its path from the root, and the length of its folder's part of
// that path.
struct LinkAt {
  const Node* node = nullptr;
  std::string rel;
  std::size_t folder_length = 0;
};

// Of `links` (in the tree whose root record is `root` and whose root's real path is `real_root`),
// those whose way leaves the tree, in the order given.
std::vector<OutwardLink> links_leaving(FolderRecord& root, const std::filesystem::path& real_root,
                                       const std::vector<LinkAt>& links);

}  // namespace kovra::runtime::process::tree
