// The page half of the bridge: a script that the shell injects into the page's main frame before
// any page script runs. It installs `__KOVRA_IPC__` (invoke, callback, listen) and sends the
// messages that bridge_message.hpp describes. The window's token is written into the script, so
// only the main frame's transport can make a message the shell reads.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace kovra::platform::shell {

// The name of the script message handler the transport posts to.
inline constexpr const char* kMessageHandler = "kovra";

// The transport for one window. max_bytes is the bound of a call's argument text: the transport
// refuses a call whose text is longer in UTF-16 code units (it would be longer in UTF-8 bytes too)
// with the shell's own text, without sending it; the shell checks the exact UTF-8 length again.
std::string transport_script(std::string_view token, std::size_t max_bytes);

}  // namespace kovra::platform::shell
