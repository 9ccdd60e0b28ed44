// Reading what an open folder holds.
#pragma once
#include <dirent.h>

#include <string>
#include <vector>

namespace kovra::platform::fs {

// Whether the folder read through `listing` holds nothing but "." and "..". Reads from the listing's
// current place up to the first other entry. An error in place of an entry counts as an entry: the
// folder is then not known to be empty.
bool holds_no_entries(DIR* listing);

// The names the open folder `folder` holds, "." and ".." left out, in the order the system lists
// them. Read through a descriptor of its own, so the caller's stays usable (to remove what is
// listed); empty when the folder cannot be listed.
std::vector<std::string> entry_names_at(int folder);

}  // namespace kovra::platform::fs
