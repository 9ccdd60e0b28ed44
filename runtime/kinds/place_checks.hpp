// Whether a place an argument names (argument_places.hpp) stays inside the project: by its text, for
// the operation boundary, which reads no file, and on the disk, for the executor check, so that a link
// or a mount on the way cannot lead out either.
#pragma once
#include <string>
#include <string_view>

#include "runtime/kinds/argument_places.hpp"

namespace kovra::runtime {

// Whether the place, read from `folder` (the working folder, relative to the project root: "" for
// the root), stays inside the project by its text: no absolute or home path, no climbing above the
// project root, no "${...}" for a tool to fill in, and a program named by a path.
bool place_stays_inside(const NamedPlace& place, std::string_view folder);

// Whether the folders the place passes through below the project root `root` are plain folders on
// the root's own device: no link and no mount on the way. A part that does not exist yet (a folder
// the build makes) ends the walk.
bool place_stays_on_disk(const NamedPlace& place, const std::string& root, std::string_view folder);

}  // namespace kovra::runtime
