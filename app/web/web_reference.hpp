// Opening a web reference: the page names a cited source only by its two ids (the cached record's
// reference id and the fragment id); the address is looked up in the web evidence the desktop itself
// keeps for the current connection, profile and project, checked again with the URL rule, and only
// then handed to the user's default browser. The command runs on the main thread; it holds the
// Projects lock only to copy the project id and never together with the Api lock, which it holds from
// the lookup until the browser launch has answered.
#pragma once
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "app/api/api.hpp"
#include "app/projects/projects.hpp"
#include "core/api_error.hpp"

namespace kovra::app {

class Dispatcher;

inline constexpr std::string_view kWebReferenceOpenFailed = "เปิดแหล่งอ้างอิงไม่สำเร็จ";

// Opens the fragment's address with `open_in_browser` (true when a browser was started). In fixture
// mode the lookup runs and nothing is opened. Failures: INVALID_INPUT "Project Space ไม่พร้อม" (broken
// Projects lock), the Api lock's error, the web cache's lookup errors, the URL rule's refusal, and
// INVALID_INPUT "เปิดแหล่งอ้างอิงไม่สำเร็จ" when the browser could not be started; all "not_sent".
std::expected<void, core::ApiError> open_web_reference(
    Api& api, Projects& projects, std::string_view reference_id, std::string_view fragment_id,
    const std::function<bool(const std::string& url)>& open_in_browser);

void register_web_commands(Dispatcher& dispatcher);

}  // namespace kovra::app
