// What the judgement of a place found that refuses it, as the checks around a step and the tool
// lookup hand it on: the nearest part that someone besides this user and root may change, with why,
// or the part that could not be examined, with errno. Kept apart from the words that tell it, so that
// the judging code needs no words.
#pragma once
#include <expected>

#include "platform/folders/folders.hpp"

namespace kovra::runtime {

using Refusing = std::expected<platform::folders::OpenFolder, platform::folders::FolderLookFailure>;

}  // namespace kovra::runtime
