// Reading what an open folder holds.
#pragma once
#include <dirent.h>

namespace kovra::platform::fs {

// Whether the folder read through `listing` holds nothing but "." and "..". Reads from the listing's
// current place up to the first other entry. An error in place of an entry counts as an entry: the
// folder is then not known to be empty.
bool holds_no_entries(DIR* listing);

}  // namespace kovra::platform::fs
