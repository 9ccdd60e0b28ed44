// Why this user's processes cannot take a project's write lock (runtime/files/project_lock.hpp) at
// all: the folder or file on the way to the lock file that stands in the way, what is wrong with it
// (its owner, its mode, a link, a read-only mount, missing) and what the user can do about it. A write
// refused for that says it after its own refusal, so that a lock folder left to root by a `sudo -E` run, a
// settings folder set read-only or a lock file a root run left behind is something the user can mend.
#pragma once
#include <string>
#include <string_view>

namespace kovra::runtime {

// ": " and the first obstacle on the way to the lock file `lock_name`, looked at in turn: the user's
// configuration folder, the application's folder in it, its lock folder and the lock file. Empty when
// none can be seen (any more).
std::string write_lock_obstacle(std::string_view lock_name);

}  // namespace kovra::runtime
