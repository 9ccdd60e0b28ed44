// Which of the entries a scan left out are sources, or folders that may hold sources, that a check
// of the project's code could not be sent. Real projects carry files that are no sources (images
// and fonts, compiled files such as .pyc, archives, lockfiles and other data, key and certificate
// files, generated reports such as coverage/): leaving them out misses nothing a syntax check reads.
// A link to a file or folder inside the project is that file or folder, which the scan looks at
// under its own path. What is left is a source file of a programming language the catalogue reads
// (Python, C++, Java, JavaScript, TypeScript, Rust, HTML, CSS), or a folder, that could not be sent:
// a link that leads out of the project (or into a folder it leaves out) or nowhere, a file too large
// or not UTF-8 text, a name a project cannot hold, another mount. A check answers only for what it
// was sent; these are named beside its verdict so that the user knows what it did not see.
//
// Each says too whether Build, Test and Run take it: a file too large or not UTF-8, and an entry whose
// name only Windows refuses, lie in the project like any other and are built; a link, another mount
// and a name no command may carry (runtime/scan/project_scan.hpp, command_may_name) are not.
#pragma once
#include <string_view>
#include <vector>

#include "runtime/scan/project_scan.hpp"

namespace kovra::runtime {

// Why a source could not be sent, as the check's record names it.
inline constexpr std::string_view kUnsentTooLarge = "too_large";
inline constexpr std::string_view kUnsentNotUtf8 = "not_utf8";
inline constexpr std::string_view kUnsentLinkOutside = "link_outside";
inline constexpr std::string_view kUnsentLinkNowhere = "link_nowhere";
// A link to a file or folder inside the project that the walk passes over (node_modules, build
// output, a dot folder, a Python environment): not the project's own code, so not sent either.
inline constexpr std::string_view kUnsentLinkPassedOver = "link_passed_over";
inline constexpr std::string_view kUnsentName = "name";
// A name Windows keeps for a device ("aux.py", "con"): said apart, since nothing in it is a bad character.
inline constexpr std::string_view kUnsentReservedName = "reserved_name";
inline constexpr std::string_view kUnsentMount = "mount";

struct UnsentSource {
  FileStat file;  // the path as the skipped list shows it, with its size and last write
  bool folder = false;
  std::string_view why;  // one of the kUnsent texts above
  bool built = false;    // Build, Test and Run take it from the disk as it is
  bool operator==(const UnsentSource&) const = default;
};

// The entries of `snapshot.skipped` that are such unsent sources, in the same order. Reads only the
// metadata of the skipped entries (and where a link leads), never what a folder holds.
std::vector<UnsentSource> unsent_sources(const ProjectSpace& project, const CatalogSnapshot& snapshot);

}  // namespace kovra::runtime
