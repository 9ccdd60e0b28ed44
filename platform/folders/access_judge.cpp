#include "platform/folders/access_judge.hpp"

#include <unistd.h>

#include <initializer_list>

namespace kovra::platform::folders {

std::uint64_t account_database_generation() {
  std::uint64_t generation = 0;
  for (const char* file : {"/etc/passwd", "/etc/group", "/etc/nsswitch.conf"}) {
    struct stat st {};
    if (::stat(file, &st) != 0) continue;
    for (std::uint64_t part : {std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), std::uint64_t(st.st_size),
                               std::uint64_t(st.st_ctim.tv_sec), std::uint64_t(st.st_ctim.tv_nsec),
                               std::uint64_t(st.st_mtim.tv_sec), std::uint64_t(st.st_mtim.tv_nsec)})
      generation = generation * 1099511628211ULL ^ part;
  }
  return generation;
}

struct PlaceJudge::State {};

PlaceJudge::PlaceJudge() : state_(std::make_unique<State>()) {}
PlaceJudge::~PlaceJudge() = default;

std::expected<std::optional<FolderOpenness>, int> PlaceJudge::entry(const std::filesystem::path& path,
                                                                    const struct stat& st) {
  if (S_ISLNK(st.st_mode)) {
    if (st.st_uid == ::getuid() || st.st_uid == 0) return std::nullopt;
    return FolderOpenness{.who = OpenTo::kAnotherOwner,
                          .name = account_name(st.st_uid).value_or(std::to_string(st.st_uid))};
  }
  return who_else_may_change(path);
}

PlaceJudgement PlaceJudge::place(const std::filesystem::path& path, FromWhere from) {
  return nearest_folder_others_may_change(path, from);
}

}  // namespace kovra::platform::folders
