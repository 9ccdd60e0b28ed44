// What a refusal says about a folder that someone besides this user and root may change: who, and
// through what (the owner, the mode's bits for everyone or for a group with the other accounts that
// hold it, or an entry of the folder's access ACL), in the words the runtime panel and a refused
// step show.
#pragma once
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/folders/folders.hpp"

namespace kovra::runtime::process {

// The parts of a sentence, in order, as one text: the refusals are put together from named parts.
std::string sentence(std::initializer_list<std::string_view> parts);

// Why others may change the folder, as the middle of a sentence that names it before ("โฟลเดอร์ F").
std::string why_others_may_change_text(const platform::folders::FolderOpenness& why);

}  // namespace kovra::runtime::process
