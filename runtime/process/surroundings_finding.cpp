#include "runtime/process/surroundings_finding.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/folders/place_reads.hpp"

namespace kovra::runtime::process {

namespace folders = platform::folders;

std::optional<Refusing> refusing_part(const folders::PlaceJudgement& judged) {
  if (!judged) return Refusing(std::unexpected(judged.error()));
  if (!*judged) return std::nullopt;
  return Refusing(**judged);
}

std::filesystem::path real_path_of(const std::filesystem::path& place) {
  // A place a read left waiting still waits on is named as it was written (a read would wait too).
  if (folders::known_unanswered(place.native())) return place;
  const folders::ReadingPlace reading(place.native());
  std::error_code ignored;
  const std::filesystem::path real = std::filesystem::weakly_canonical(place, ignored);
  return real.empty() ? place : real;
}

Remedy unexamined_remedy(int error, bool in_project) {
  switch (error) {
    case EACCES:
    case EPERM:
      return in_project ? Remedy::kLetYourselfInOrMoveOut : Remedy::kLetYourselfIn;
    case EMFILE:
    case ENFILE:
      return Remedy::kFreeDescriptors;
    case E2BIG:
      return Remedy::kFewerEntries;
    case ELOOP:
      return Remedy::kShortenLinkChain;
    default:
      return Remedy::kNone;
  }
}

bool owned_by_self(const std::filesystem::path& path) {
  if (folders::known_unanswered(path.native())) return false;
  const folders::ReadingPlace reading(path.native());
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && st.st_uid == ::getuid();
}

Remedy remedy_for_one(const Refusing& found, const std::filesystem::path& link, std::filesystem::path& mend) {
  if (!found) {
    mend = found.error().folder;
    return unexamined_remedy(found.error().error, false);
  }
  if (!found->link.empty() || !link.empty()) {
    // What another user may change lies on the way through a link: the link is what the user can
    // take away.
    mend = link.empty() ? found->link : link;
    return Remedy::kReplaceLink;
  }
  mend = found->folder;
  if (found->why.who == folders::OpenTo::kAnotherOwner) return Remedy::kRemoveOrOwnIt;
  if (found->why.default_acl) return Remedy::kRemoveItsAcl;
  return owned_by_self(found->folder) ? Remedy::kCloseIt : Remedy::kAdminCloseIt;
}

}  // namespace kovra::runtime::process
