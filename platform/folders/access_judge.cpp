#include "platform/folders/access_judge.hpp"

#include <unistd.h>

namespace kovra::platform::folders {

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
