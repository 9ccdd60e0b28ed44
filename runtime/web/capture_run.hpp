// The web capture run: the service's command to capture one public page, carried out in an isolated
// local browser. The run checks the command against the one fixed capture recipe and the page
// address against the URL rule, picks an installed browser, starts the loopback CONNECT gateway on a
// free port, makes a fresh browser profile folder ("kovra-web-" + a UUID in the private temporary
// folder) and starts the capture helper (this executable in its capture mode, capture_browser.hpp)
// as a process tree of its own, with the helper input on its standard input. It waits at most 55
// seconds, re-logs the helper's audit lines, then checks and amends the helper's result: the
// overview fragment's content gains the "gateway" object, every fragment address must pass the URL
// rule. The profile folder is removed and the gateway stopped on every path, and the helper's whole
// tree, the browser with it, is gone when the run returns.
//
// Every failure is an ApiError with outcome "not_sent" (a cancellation is the shared CANCELLED
// error); nothing is retried. The run blocks its thread (a chat-turn task) and holds no lock.
#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/api_error.hpp"
#include "core/cancel.hpp"
#include "core/json.hpp"
#include "runtime/web/address_policy.hpp"
#include "runtime/web/audit.hpp"
#include "runtime/web/capture_types.hpp"
#include "runtime/web/gateway.hpp"

namespace kovra::runtime::web {

inline constexpr std::string_view kWebCaptureFailed = "เปิดเว็บหรือจับภาพไม่สำเร็จ ไม่มีการลองซ้ำอัตโนมัติ";
inline constexpr std::string_view kWebBrowserMissing =
    "ต้องมี Chrome หรือ Edge ในเครื่องเพื่อดูหน้าเว็บและจับภาพ; Kovra ไม่ติดตั้งเอง";
// WEB_PROFILE_FAILED: the capture could not make its private browser folder. The message goes on
// to name the folder: below a folder that another user owns or others may write, sticky or not (such
// as /tmp, where a home or cache folder may lie), it is refused on purpose and the message names that
// folder too; then it says what to set. Sending the request again does not help until then.
inline constexpr std::string_view kWebProfileFailed = "จับภาพเว็บไม่ได้ เพราะสร้างโฟลเดอร์ส่วนตัวของเบราว์เซอร์ไม่สำเร็จ";
inline constexpr std::string_view kWebProfileFolder = ": โฟลเดอร์ ";
inline constexpr std::string_view kWebProfileBelow = " อยู่ใต้โฟลเดอร์ ";
inline constexpr std::string_view kWebProfileBelowSuffix =
    " ซึ่งผู้ใช้อื่นเป็นเจ้าของหรือเขียนได้ · ตั้ง XDG_RUNTIME_DIR หรือ XDG_CACHE_HOME"
    " เป็นโฟลเดอร์ส่วนตัวที่ไม่มีโฟลเดอร์ชั้นบนซึ่งผู้ใช้อื่นเขียนได้ แล้วเปิด Kovra ใหม่";
inline constexpr std::string_view kWebProfileOwnSuffix =
    " ต้องเป็นของผู้ใช้นี้และไม่อยู่ใต้โฟลเดอร์ที่ทุกคนเขียนได้ · ตั้ง XDG_RUNTIME_DIR หรือ XDG_CACHE_HOME"
    " เป็นโฟลเดอร์ส่วนตัว แล้วเปิด Kovra ใหม่";
// Something else than a real folder of this user stands where the private folder belongs: named as
// what it is. Kovra makes the folder itself once the name is free, and the next request finds it.
inline constexpr std::string_view kWebProfileIsLink = " เป็น link ที่ชี้ไปยัง ";
inline constexpr std::string_view kWebProfileLinkBelow = " ซึ่งอยู่ใต้โฟลเดอร์ ";
inline constexpr std::string_view kWebProfileLinkBelowSuffix = " ที่ผู้ใช้อื่นเป็นเจ้าของหรือเขียนได้";
inline constexpr std::string_view kWebProfileLinkOpen = " ซึ่งผู้ใช้อื่นเป็นเจ้าของหรือเขียนได้";
inline constexpr std::string_view kWebProfileLinkSuffix =
    " · Kovra ใช้เป็นโฟลเดอร์ส่วนตัวของเบราว์เซอร์ได้เฉพาะโฟลเดอร์จริงของผู้ใช้นี้ ไม่ตาม link"
    " · ลบ link นี้ (Kovra สร้างโฟลเดอร์ใหม่ให้เอง) แล้วส่งคำขอใหม่";
inline constexpr std::string_view kWebProfileDanglingSuffix =
    " ซึ่งไม่มีอยู่ · ลบ link นี้ (Kovra สร้างโฟลเดอร์ใหม่ให้เอง) แล้วส่งคำขอใหม่";
inline constexpr std::string_view kWebProfileIsFile =
    " เป็นไฟล์ ไม่ใช่โฟลเดอร์ · ย้ายหรือลบไฟล์นี้ (Kovra สร้างโฟลเดอร์ใหม่ให้เอง) แล้วส่งคำขอใหม่";
inline constexpr std::string_view kWebProfileIsOther =
    " เป็น FIFO, socket หรืออุปกรณ์ ไม่ใช่โฟลเดอร์ · ย้ายหรือลบออก (Kovra สร้างโฟลเดอร์ใหม่ให้เอง)"
    " แล้วส่งคำขอใหม่";
inline constexpr std::string_view kWebProfileOtherOwner = " เป็นโฟลเดอร์ของผู้ใช้อื่น (";
inline constexpr std::string_view kWebProfileOtherOwnerSuffix =
    ") · ตั้ง XDG_RUNTIME_DIR หรือ XDG_CACHE_HOME เป็นโฟลเดอร์ส่วนตัว แล้วเปิด Kovra ใหม่";
// The folder lies below a folder open to others only through a link on its way: that link is named.
inline constexpr std::string_view kWebProfileBelowLink = " อยู่ใต้ link ";
inline constexpr std::string_view kWebProfileBelowLinkLeads = " ที่ชี้ไปยัง ";
inline constexpr std::string_view kWebProfileBelowLinkThen = " จึงอยู่ใต้โฟลเดอร์ ";
// When no folder can be named: neither XDG_RUNTIME_DIR, XDG_CACHE_HOME nor a home folder is known.
inline constexpr std::string_view kWebProfileUnknownSuffix =
    " · ตั้ง XDG_RUNTIME_DIR หรือ XDG_CACHE_HOME เป็นโฟลเดอร์ส่วนตัว แล้วเปิด Kovra ใหม่";
inline constexpr std::size_t kMaxCaptureOutput = 1'500'000;
inline constexpr std::chrono::milliseconds kCaptureWait{55'000};
inline constexpr std::string_view kWebProfilePrefix = "kovra-web-";
// The reason of the re-logged line that ends an audit whose later lines were dropped.
inline constexpr std::string_view kCaptureAuditCutReason = "AUDIT_LIMIT";
// The argument that starts this executable as the capture helper.
inline constexpr std::string_view kCaptureHelperMode = "--web-capture-helper";

// The browsers tried in order: the user's Chrome or Edge where installed, else Chromium where Debian,
// Fedora or a snap installs it (the program itself before the launcher script that starts it).
std::vector<std::string> default_capture_browsers();

// What the run needs from its surroundings. The product uses the defaults; tests name a helper
// program of their own (built with the loopback policy) and collect the audit lines.
struct CaptureSetup {
  WebAddressPolicy policy = WebAddressPolicy::public_only();
  std::string helper_program;  // empty: this executable (/proc/self/exe)
  std::vector<std::string> helper_arguments{std::string(kCaptureHelperMode)};
  std::vector<std::string> browsers = default_capture_browsers();
  AuditSink audit = stderr_audit_sink();
  std::optional<std::filesystem::path> temp_folder;  // empty: the private temporary folder
  GatewayResolver resolve = &resolve_with_system;    // the gateway's name lookup
};

// The folder that holds the capture profiles: the chosen one, else the private temporary folder
// (nothing when that cannot be made). The run and the helper must agree on it.
std::optional<std::filesystem::path> capture_temp_folder(const std::optional<std::filesystem::path>& chosen);

// WEB_CAPTURE_FAILED, WEB_BROWSER_MISSING and WEB_PROFILE_FAILED carry their own texts; every other
// code the shared one.
core::ApiError web_capture_error(std::string_view code);

// WEB_PROFILE_FAILED with the folder named: the private temporary folder the run could not make and
// why (what stands at its name instead of a folder of this user: a link and where it leads, a file;
// else the folder above it open to others, and the link on the way that leads there), or, when that
// folder was made, the profile folder that could not be made in it.
core::ApiError web_profile_error(const std::optional<std::filesystem::path>& profile = std::nullopt);

// The capture result {"fragments": [...], "audit": [...]} or the run's failure.
std::expected<WebCaptureResult, core::ApiError> capture_web_page(const core::Json& command,
                                                                 const core::CancellationToken& cancel,
                                                                 const CaptureSetup& setup = {});

// The reason of an audit entry whose action is exactly "Deny" and whose reason is a text of at most
// 64 bytes of A-Z, 0-9 and "_"; nothing otherwise.
std::optional<std::string> deny_reason(const core::Json& entry);

// The first fragment whose "id" is the text "overview", or nullptr.
core::Json* find_overview_fragment(core::Json& fragments);

// Removes the folder and its contents only when its parent is exactly `temp_folder` and its name is
// "kovra-web-" followed by a UUID; otherwise does nothing. A failed removal is ignored.
void remove_web_profile(const std::filesystem::path& folder, const std::filesystem::path& temp_folder);

// Reads the helper's standard error to its end, keeping at most 65,536 bytes of whole lines beside
// the tunnel grants, then re-logs each kept line that is a gateway audit object with action "Deny"
// or "Fetch" and a well-formed reason (absent: "FAILED") as {"action","reason","stage"}, with its
// "grant" when it names one (a whole number from 1 to 128: the request's verdict). Other lines
// (the helper's own error text) are skipped. When lines were dropped beyond the kept bytes, one last
// line says so: {"action":"Deny","reason":"AUDIT_LIMIT","stage":"WEB_GATEWAY_AUDIT"}.
void forward_capture_audit(int stderr_fd, const AuditSink& audit);

}  // namespace kovra::runtime::web
