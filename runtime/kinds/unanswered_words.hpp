// The words for a place that did not answer (platform/folders/place_reads.hpp): a read of it waited
// past the seconds a check gives one, as on a mount whose server or daemon has stopped (sshfs or rclone
// once the network went, an NFS hard mount whose server is gone). The check fails closed on it, like on
// any part it cannot look at, and says what to do: unmount it, or keep the project's steps from reaching
// it. Shown by a refused step, the runtime panel and the tool lookup.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace kovra::runtime {

// The refusal naming `place` (empty: as many checks as may be already wait on places that do not
// answer), the mount it lies on (`mount` and its file system type `mount_type`, empty when unknown),
// and `tool` as not started.
std::string unanswered_text(const std::filesystem::path& place, const std::filesystem::path& mount,
                            std::string_view mount_type, std::string_view tool);

// The same, with the mount `place` lies on as the kernel lists it (none for the root file system, which
// no user takes away).
std::string unanswered_refusal(const std::filesystem::path& place, std::string_view tool);

}  // namespace kovra::runtime
