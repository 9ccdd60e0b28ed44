// What a refusal says about a place that someone besides this user and root may change: who, and
// through what (the owner, the mode's bits for everyone or for a group with the other accounts that
// hold it, an entry of the access ACL, or the default ACL that what is made in a folder later
// inherits), where (the place itself, a folder above it, or a link on the way to it), or which part
// could not be examined and why, in the words the runtime panel, a refused step and the tool lookup
// show.
#pragma once
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/folders/folders.hpp"
#include "runtime/kinds/refusing.hpp"

namespace kovra::runtime {

// The parts of a sentence, in order, as one text: the refusals are put together from named parts.
std::string sentence(std::initializer_list<std::string_view> parts);

// Why others may change the folder, as the middle of a sentence that names it before ("โฟลเดอร์ F").
std::string why_others_may_change_text(const platform::folders::FolderOpenness& why);

// A name from the file system or the account database as a refusal shows it: bytes that are not
// UTF-8 as U+FFFD, and every control character (C0, DEL and C1) as a visible escape ("\n", "\x1b",
// "\u009b"), so that a name can neither break the line it stands in nor drive the terminal or log
// that shows it.
std::string shown_name(std::string_view name);

// A path of the machine, quoted whole (shown_name): the user needs all of it to find the place. One
// too long for any program to use (PATH_MAX or longer) is shown by its first and last names, "…"
// between them.
std::string shown_path(const std::filesystem::path& path);

// Why a part could not be examined, in a few words ("ไม่มีสิทธิ์เข้าไปดู" for EACCES, ...).
std::string unexamined_reason(int error);

// What follows a place whose real path is `real` in a sentence: " ซึ่ง" and why when the place is
// itself what others may change; where it lies below the folder found, or the link on the way to it
// through which the part found is reached, and why; or which part could not be examined and why.
std::string place_clause(const std::filesystem::path& real, const Refusing& found);

}  // namespace kovra::runtime
