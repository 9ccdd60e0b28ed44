// Opens a web address in the user's default browser, the way xdg-open does (the desktop's default
// handler for the address's scheme). The launch is handed to the main loop's thread, where GIO's
// launch context belongs, and waited for; any thread may call it.
#pragma once
#include <expected>
#include <string>

namespace kovra::platform::shell {

// What is said when the desktop refused without words of its own, and when the window's loop that
// launches handlers is gone.
inline constexpr const char* kNoBrowserReason = "เดสก์ท็อปไม่มีโปรแกรมที่เปิดที่อยู่นี้ได้";
inline constexpr const char* kWindowGoneReason = "หน้าต่างกำลังปิด";

// Nothing when the desktop started a handler for the address; else what the desktop reported (its
// own words, such as that no application handles the address's scheme).
std::expected<void, std::string> open_uri_in_browser(const std::string& uri);

}  // namespace kovra::platform::shell
