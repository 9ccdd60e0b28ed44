// Where the links of a walked tree lead (project_tree.hpp): each one followed as the system resolves
// it, name by name through the records of the folders on its way (which the walk has just brought up
// to date), through the links on the way, ".." taken from the real folder reached so far. A link
// whose way leaves the tree is handed back, written out, to be judged where it leads; one that stays
// inside leads to entries the walk judges anyway, and one that leads nowhere inside or goes in a
// circle is the tree's own. The links that stay inside also give the short way to a place whose real
// path is too long for a program to use, as the tools reach it. No system call.
#pragma once
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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

// A way from the root of a tree to one of its entries: the path, the length of its folder's part, and
// the record of the folder the entry lies in.
struct WayTo {
  std::string way;
  std::size_t folder_length = 0;
  const FolderRecord* folder = nullptr;
};

// The shortest way, shorter than `longest` bytes, from the root to the entry at `rel` (its real path
// from the root) through the tree's own folders and links, as the walk left their records: each step
// a name in the folder reached so far, a link among them followed where it leads inside the tree. It
// ends with the entry's own name in its folder, so that a command given it acts on the entry, not on
// a link to it. Nothing when no such way is known.
std::optional<WayTo> shortest_way(FolderRecord& root, const std::filesystem::path& real_root,
                                  std::string_view rel, std::size_t longest);

}  // namespace kovra::runtime::process::tree
