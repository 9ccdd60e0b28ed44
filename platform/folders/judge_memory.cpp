#include "platform/folders/judge_memory.hpp"

namespace kovra::platform::folders::judge_memory {
namespace {

// The places of a few projects and a long PATH hold some hundreds of folders.
constexpr std::size_t kMostWatches = 4096;
constexpr std::size_t kShareOfUserWatches = 16;

}  // namespace

bool same_verdict(const Record& a, const Record& b) {
  const auto same_openness = [](const std::optional<FolderOpenness>& x,
                                const std::optional<FolderOpenness>& y) {
    if (x.has_value() != y.has_value()) return false;
    if (!x) return true;
    return x->who == y->who && x->name == y->name && x->sticky == y->sticky && x->by_acl == y->by_acl &&
           x->default_acl == y->default_acl && x->holders == y->holders &&
           x->accounts_unlisted == y->accounts_unlisted;
  };
  return a.read && b.read && a.exists == b.exists && a.stamp.mode == b.stamp.mode &&
         a.stamp.uid == b.stamp.uid && a.stamp.gid == b.stamp.gid && a.link_text == b.link_text &&
         a.access_read == b.access_read && a.access.only_owner_writes == b.access.only_owner_writes &&
         same_openness(a.access.others, b.access.others);
}

FolderWatches& watches_of(Memory& remembered) {
  if (!remembered.watches)
    remembered.watches = std::make_unique<FolderWatches>(watch_budget(kShareOfUserWatches, kMostWatches));
  return *remembered.watches;
}

Memory& memory() {
  static Memory remembered;
  return remembered;
}

std::atomic<std::uint64_t>& judge_ids() {
  static std::atomic<std::uint64_t> ids{0};
  return ids;
}

}  // namespace kovra::platform::folders::judge_memory
