#include "runtime/process/tree_links.hpp"

#include <algorithm>
#include <functional>
#include <queue>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace kovra::runtime::process::tree {
namespace {

namespace fs = std::filesystem;

// As the kernel's own limit for the links of one path.
constexpr int kMostLinkHops = 40;

// Where a link leads: nowhere, to a place in the tree (relative to its root, and what is there), or
// out of it (written out, the links beyond not yet followed).
struct LinkEnd {
  enum class Where { kNowhere, kInside, kOutside } where = Where::kNowhere;
  std::string rel;
  Kind kind = Kind::kFolder;
  fs::path leads_to;

  static LinkEnd inside(std::string rel, Kind kind) {
    return LinkEnd{Where::kInside, std::move(rel), kind, {}};
  }
  static LinkEnd outside(fs::path to) { return LinkEnd{Where::kOutside, {}, Kind::kOther, std::move(to)}; }
};

// True when what is left of a path names no further entry ("", "/", "./").
bool names_nothing_further(std::string_view rest) {
  return std::all_of(rest.begin(), rest.end(), [](char c) { return c == '/' || c == '.'; }) &&
         rest.find("..") == std::string_view::npos;
}

// Where node_modules, a .bin or an @scope folder is looked for: a link standing there leads to what
// the package managers and Node read as a folder of packages or programs.
bool modules_place(std::string_view folder, std::string_view name) {
  if (name == "node_modules") return true;
  const std::size_t slash = folder.rfind('/');
  const std::string_view parent = slash == std::string_view::npos ? folder : folder.substr(slash + 1);
  return parent == "node_modules" && (name == ".bin" || name.starts_with('@'));
}

// Follows the links of one tree through its records.
class LinkFollower {
 public:
  LinkFollower(FolderRecord& root, const fs::path& real_root) : root_(root), real_root_(real_root) {}

  // A link followed from its folder: handed back when its way leaves the tree.
  void follow(const LinkAt& link, std::vector<OutwardLink>& out) {
    const std::string_view folder = std::string_view(link.rel).substr(0, link.folder_length);
    int hops = 0;
    LinkEnd end = resolve(folder, link.node->link->text, hops);
    if (end.where == LinkEnd::Where::kOutside)
      out.push_back(OutwardLink{link.rel, std::move(end.leads_to), modules_place(folder, link.node->name)});
  }

  // The folder a link of the folder `from` (its real path from the root) leads to inside the tree;
  // null when it leads elsewhere, to a file or nowhere.
  FolderRecord* folder_reached(const std::string& from, const LinkFacts& link) {
    int hops = 0;
    const LinkEnd end = resolve(from, link.text, hops);
    if (end.where != LinkEnd::Where::kInside || end.kind != Kind::kFolder) return nullptr;
    return record_at(end.rel);
  }

  // The folder record at `rel` (a real path relative to the root) as this walk came by it; null when
  // no folder is there.
  FolderRecord* record_at(const std::string& rel) {
    FolderRecord* record = &root_;
    std::size_t from = 0;
    while (from < rel.size()) {
      const std::size_t slash = std::min(rel.find('/', from), rel.size());
      Node* node = record->find(std::string_view(rel).substr(from, slash - from));
      if (node == nullptr || node->kind != Kind::kFolder || !node->folder || !node->folder->listed ||
          node->folder->error != 0)
        return nullptr;
      record = node->folder.get();
      from = slash + 1;
    }
    return record;
  }

 private:
  // Where `text` leads when read in the folder `from`, as the system resolves it: each name through the
  // records of the folders on the way, each link on it followed, ".." taken from the real folder
  // reached so far.
  LinkEnd resolve(std::string_view from, std::string_view text, int& hops) {
    if (++hops > kMostLinkHops) return {};
    std::string at;
    std::string_view rest = text;
    if (text.starts_with('/')) {
      // An absolute link that names a place in the tree by its real path is followed there; any other
      // is judged where it leads.
      const std::string& root = real_root_.native();
      const bool in_root = text == root || (text.starts_with(root) && text.size() > root.size() &&
                                            (text[root.size()] == '/' || root == "/"));
      if (!in_root || text.find("/..") != std::string_view::npos) return LinkEnd::outside(fs::path(text));
      rest.remove_prefix(root.size());
    } else {
      at.assign(from);
    }
    FolderRecord* here = nullptr;
    while (!rest.empty()) {
      const std::size_t slash = rest.find('/');
      const std::string_view name = rest.substr(0, slash);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
      if (name.empty() || name == ".") continue;
      if (name == "..") {
        if (at.empty()) return LinkEnd::outside(real_root_.parent_path() / std::string(rest));
        const std::size_t up = at.rfind('/');
        at.resize(up == std::string::npos ? 0 : up);
        here = nullptr;
        continue;
      }
      if (here == nullptr) here = record_at(at);
      if (here == nullptr) return {};
      Node* node = here->find(name);
      if (node == nullptr) return {};
      switch (node->kind) {
        case Kind::kFolder: {
          append_name(at, name);
          if (!node->folder || !node->folder->listed || node->folder->error != 0) return {};
          here = node->folder.get();
          continue;
        }
        case Kind::kGone:
          return {};
        case Kind::kOther:
          if (!names_nothing_further(rest)) return {};
          append_name(at, name);
          return LinkEnd::inside(std::move(at), Kind::kOther);
        case Kind::kLink: {
          if (!node->link) return {};
          LinkEnd through = resolve(at, node->link->text, hops);
          if (through.where == LinkEnd::Where::kNowhere) return through;
          if (through.where == LinkEnd::Where::kOutside) {
            if (!names_nothing_further(rest)) through.leads_to /= std::string(rest);
            return through;
          }
          if (through.kind == Kind::kFolder) {
            at = std::move(through.rel);
            here = nullptr;
            continue;
          }
          if (names_nothing_further(rest)) return through;
          return {};
        }
      }
    }
    return LinkEnd::inside(std::move(at), Kind::kFolder);
  }

  FolderRecord& root_;
  const fs::path& real_root_;
};

}  // namespace

std::optional<WayTo> shortest_way(FolderRecord& root, const fs::path& real_root, std::string_view rel,
                                  std::size_t longest) {
  const std::size_t slash = rel.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  LinkFollower follower(root, real_root);
  FolderRecord* goal =
      follower.record_at(std::string(slash == std::string_view::npos ? "" : rel.substr(0, slash)));
  if (goal == nullptr || name.empty()) return std::nullopt;
  // The shortest ways to the folders of the tree, shortest first (Dijkstra's search, by the length of
  // the way): each folder's own folders and the folders its links lead to are a name further on.
  struct Reached {
    std::size_t length = 0;
    FolderRecord* from = nullptr;
    std::string_view step;
  };
  std::unordered_map<const FolderRecord*, Reached> reached{{&root, Reached{}}};
  using Waiting = std::pair<std::size_t, FolderRecord*>;
  std::priority_queue<Waiting, std::vector<Waiting>, std::greater<>> waiting;
  waiting.push({0, &root});
  const auto offer = [&](FolderRecord* to, std::size_t length, FolderRecord* from, std::string_view step) {
    if (to == nullptr || length >= longest) return;
    auto [at, first] = reached.try_emplace(to, Reached{length, from, step});
    if (!first) {
      if (at->second.length <= length) return;
      at->second = Reached{length, from, step};
    }
    waiting.push({length, to});
  };
  while (!waiting.empty()) {
    const auto [length, here] = waiting.top();
    waiting.pop();
    if (here == goal) break;
    if (reached[here].length != length) continue;  // a longer way, found before a shorter one
    const std::size_t further = here == &root ? 0 : length + 1;
    std::optional<std::string> here_rel;  // its real path, for the links it holds
    for (Node& node : here->entries) {
      if (node.kind == Kind::kFolder && node.folder && node.folder->listed && node.folder->error == 0) {
        offer(node.folder.get(), further + node.name.size(), here, node.name);
      } else if (node.kind == Kind::kLink && node.link) {
        if (!here_rel) here_rel = relative_path(*here);
        offer(follower.folder_reached(*here_rel, *node.link), further + node.name.size(), here, node.name);
      }
    }
  }
  const auto found = reached.find(goal);
  if (found == reached.end()) return std::nullopt;
  std::vector<std::string_view> steps;
  for (const FolderRecord* at = goal; at != &root; at = reached[at].from) steps.push_back(reached[at].step);
  WayTo way{std::string(), 0, goal};
  for (auto step = steps.rbegin(); step != steps.rend(); ++step) append_name(way.way, *step);
  way.folder_length = way.way.size();
  append_name(way.way, name);
  if (way.way.size() >= longest) return std::nullopt;
  return way;
}

std::vector<OutwardLink> links_leaving(FolderRecord& root, const fs::path& real_root,
                                       const std::vector<LinkAt>& links) {
  std::vector<OutwardLink> out;
  LinkFollower follower(root, real_root);
  for (const LinkAt& link : links) follower.follow(link, out);
  return out;
}

}  // namespace kovra::runtime::process::tree
