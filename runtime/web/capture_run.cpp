/*
 * Runs one page capture in a separate helper process and returns its checked JSON result.
 * `capture_web_page` checks the command, starts the gateway on the task pool, makes a profile
 * folder, spawns the helper, sends it one JSON object on standard input and polls it until it
 * exits, times out or is cancelled. The helper's standard error feeds `HelperReports`, which gives
 * the gateway its grants and yields the audit lines to log again; its standard output goes through
 * `finish_result`. Scope guards undo the steps in reverse, so the process tree ends before its
 * profile is removed.
 */
#include "runtime/web/capture_run.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>
#include <thread>
#include <utility>

#include "core/ids.hpp"
#include "core/scope_exit.hpp"
#include "core/tasks.hpp"
#include "core/utf8.hpp"
#include "platform/folders/folders.hpp"
#include "platform/process/tree.hpp"
#include "runtime/web/gateway.hpp"
#include "runtime/web/helper_reports.hpp"

extern char** environ;

namespace kovra::runtime::web {
namespace {

using Json = core::Json;

// These limits are both demanded of the command by `recipe_matches` and written into the helper's
// input, so the two cannot drift apart. A command asking for 9 seconds is refused, not adjusted.
inline constexpr std::int64_t kTimeoutSeconds = 8;
inline constexpr std::int64_t kMaxResponseBytes = 1'048'576;
inline constexpr std::int64_t kMaxDocumentRequests = 5;
inline constexpr std::int64_t kMaxResourceRequests = 128;

std::unexpected<core::ApiError> capture_failure(std::string_view code) {
  return std::unexpected(web_capture_error(code));
}

// Unsigned values are compared as unsigned, since 18446744073709551615 converted to a signed
// 64-bit integer would become -1. A number written as 8.0 is not an integer here and does not
// match 8.
bool is_integer(const Json& value, std::int64_t expected) {
  if (value.is_number_unsigned())
    return expected >= 0 && value.get<std::uint64_t>() == static_cast<std::uint64_t>(expected);
  return value.is_number_integer() && value.get<std::int64_t>() == expected;
}

// The one capture recipe, checked field by field in this order; keys not named are ignored.
bool recipe_matches(const Json& command) {
  if (!command.is_object()) return false;
  auto field = [&command](const char* key) -> const Json* {
    auto found = command.find(key);
    return found == command.end() ? nullptr : &*found;
  };
  auto text = [&](const char* key, std::string_view expected) {
    const Json* v = field(key);
    return v != nullptr && v->is_string() && v->get_ref<const std::string&>() == expected;
  };
  auto integer = [&](const char* key, std::int64_t expected) {
    const Json* v = field(key);
    return v != nullptr && is_integer(*v, expected);
  };
  auto exactly = [&](const char* key, const Json& expected) {
    const Json* v = field(key);
    return v != nullptr && core::equal(*v, expected);
  };
  // The one recipe field whose value is free: it must be present and a boolean, but either value
  // is accepted and passed on to the helper.
  const Json* javascript = field("allow_javascript");
  return text("authority", "SERVER_WEB_CAPTURE") && text("command", "CAPTURE_PUBLIC_URL") &&
         text("recipe", "ISOLATED_CHROMIUM_PUBLIC_REFERENCE_V1") && text("network", "PUBLIC_HTTPS_ONLY") &&
         exactly("viewport", Json{{"width", 1280}, {"height", 900}}) && integer("max_dom_bytes", 250'000) &&
         integer("max_image_bytes", 750'000) && integer("max_regions", 20) &&
         integer("max_network_bytes", static_cast<std::int64_t>(kGatewayByteBudget)) &&
         integer("max_network_connections", kGatewayConnectionLimit) &&
         integer("capture_timeout_ms", 55'000) && exactly("allowed_ports", Json::array({443})) &&
         exactly("allowed_methods", Json::array({"GET", "HEAD"})) &&
         integer("timeout_seconds", kTimeoutSeconds) && integer("max_response_bytes", kMaxResponseBytes) &&
         integer("max_document_requests", kMaxDocumentRequests) &&
         integer("max_resource_requests", kMaxResourceRequests) && javascript != nullptr &&
         javascript->is_boolean() && exactly("allow_credentials", false) && exactly("allow_download", false);
}

// The order of the list is the preference: the first path that leads to a regular file wins.
// Missing paths and directories are passed over, and an empty list gives nullopt.
std::optional<std::string> pick_browser(const std::vector<std::string>& browsers) {
  for (const std::string& path : browsers) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return path;  // links followed
  }
  return std::nullopt;
}

// Names the running program, which serves as the helper when the setup gives none. If the link
// cannot be read, the /proc path itself is returned instead of an error.
std::string self_program() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("/proc/self/exe") : path.string();
}

// Reads a descriptor to its end or to `limit` bytes, whichever comes first, then closes it.
std::expected<std::string, int> read_limited(core::UniqueFd fd, std::size_t limit) {
  std::string bytes;
  char buffer[16'384];
  while (bytes.size() < limit) {
    // Asks for no more than what is left, so the result never exceeds `limit`: with a limit of
    // 1,500,001 and 1,500,000 bytes kept, the next read asks for one byte.
    const ssize_t n = ::read(fd.get(), buffer, std::min(sizeof buffer, limit - bytes.size()));
    // A read broken off by a signal has lost nothing and is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

// The helper's standard output, at most 1,500,001 bytes (one more than a result may have).
std::expected<std::string, int> read_capture_output(core::UniqueFd fd) {
  // The extra byte is how `finish_result` notices an overlong output: 1,500,000 bytes pass its
  // size check, 1,500,001 do not. Without it a cut output would look complete.
  return read_limited(std::move(fd), kMaxCaptureOutput + 1);
}

bool write_fully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A pipe may take only part of the bytes, so what was accepted is removed from the front and
    // the rest is offered again.
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::vector<std::string> inherited_environment() {
  std::vector<std::string> out;
  // `environ` itself may be null, for instance after `clearenv`, and then the list is empty.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

// The helper's input: compact, keys in ascending order, no trailing newline.
std::string helper_input(const Json& command, const std::string& browser, const std::string& id,
                         const std::filesystem::path& profile, std::uint16_t port) {
  // The command must hold both keys read here, because `[]` on a const object cannot add a missing
  // one. `recipe_matches` and the URL check in `capture_web_page` have made sure of that before
  // the helper is started.
  const Json input = {{"allow_javascript", command["allow_javascript"]},
                      {"browser", browser},
                      {"fixture", false},
                      {"id", id},
                      {"max_document_requests", kMaxDocumentRequests},
                      {"max_resource_requests", kMaxResourceRequests},
                      {"max_response_bytes", kMaxResponseBytes},
                      {"profile", profile.string()},
                      {"proxy_port", port},
                      {"timeout_seconds", kTimeoutSeconds},
                      {"url", command["url"]}};
  return core::canonical(input);
}

// The helper's output, trusted no further than its shape: bounded, one JSON object whose blocked
// requests and capture settings are written into the overview fragment as its "gateway" object, and
// whose every fragment URL the address policy still allows.
std::expected<WebCaptureResult, core::ApiError> finish_result(std::string_view output, const Json& command,
                                                              const WebAddressPolicy& policy) {
  if (output.size() > kMaxCaptureOutput) return capture_failure("WEB_CAPTURE_LIMIT");
  auto parsed = core::parse_json(output);
  if (!parsed || !parsed->is_object()) return capture_failure("WEB_CAPTURE_FAILED");
  Json result = std::move(*parsed);
  // Stays an empty array when the output has no audit array or none of its entries passes
  // `deny_reason`, so the overview gets the field either way.
  Json blocked = Json::array();
  if (auto audit = result.find("audit"); audit != result.end() && audit->is_array())
    for (const Json& entry : *audit)
      if (auto reason = deny_reason(entry)) blocked.push_back(*reason);
  auto fragments = result.find("fragments");
  if (fragments != result.end() && fragments->is_array()) {
    // Without an overview fragment, or when its content is not a string, the result goes on
    // without a "gateway" object; that alone is no failure.
    if (Json* overview = find_overview_fragment(*fragments); overview != nullptr) {
      auto content = overview->find("content");
      if (content != overview->end() && content->is_string()) {
        // The content is JSON held inside a string, so it is parsed, extended and written back as
        // text. Content that is not a JSON object fails the whole capture.
        auto inner = core::parse_json(content->get_ref<const std::string&>());
        if (!inner || !inner->is_object())
          return capture_failure("WEB_CAPTURE_FAILED");  // capture_json_error
        (*inner)["gateway"] = Json{{"blocked_requests", std::move(blocked)},
                                   {"coverage", kCaptureCoverage},
                                   {"javascript_enabled", command["allow_javascript"]}};
        *content = core::canonical(*inner);
      }
    }
  }
  if (fragments == result.end() || !fragments->is_array()) return capture_failure("WEB_CAPTURE_FAILED");
  // The command's URL was checked before the run, but each fragment names its own, so each is put
  // to the same policy. One refused or missing URL discards the whole result, and a refusal keeps
  // the policy's own error.
  for (const Json& fragment : *fragments) {
    auto url = fragment.is_object() ? fragment.find("url") : fragment.end();
    if (!fragment.is_object() || url == fragment.end() || !url->is_string())
      return capture_failure("WEB_CAPTURE_FAILED");
    if (auto checked = policy.check_url(url->get_ref<const std::string&>()); !checked)
      return std::unexpected(checked.error());
  }
  return result;
}

// Re-logs the gateway audit lines among the helper's standard error (what `forward_capture_audit`
// describes); the helper's own error text is skipped.
void relog_capture_audit(const HelperAudit& kept, const AuditSink& audit) {
  // Browser output may be mixed in here, so invalid bytes are replaced and one bad line doesn't
  // spoil the others.
  const std::string text = core::utf8_decode_lossy(kept.text);
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    // With no newline left, `end` is npos and `substr` takes the whole rest, so an unfinished last
    // line is still examined.
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto parsed = core::parse_json(line);
    // Ordinary error text doesn't parse as a JSON object and drops out here.
    if (!parsed || !parsed->is_object()) continue;
    auto field_text = [&](const char* key) -> const std::string* {
      auto found = parsed->find(key);
      return found != parsed->end() && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
    };
    const std::string* stage = field_text("stage");
    const std::string* action = field_text("action");
    if (stage == nullptr || *stage != "WEB_GATEWAY_AUDIT" || action == nullptr ||
        (*action != "Deny" && *action != "Fetch"))
      continue;
    std::string reason = "FAILED";
    if (parsed->contains("reason") && (*parsed)["reason"].is_string()) {
      // The reason is wrapped as a Deny entry only to run it through the character check of
      // `deny_reason`, so a Fetch line is held to the same rule. A reason that fails the check
      // drops the line, whereas a missing one is logged as FAILED.
      auto checked = deny_reason(Json{{"action", "Deny"}, {"reason", (*parsed)["reason"]}});
      if (!checked) continue;
      reason = *checked;
    }
    // Built anew from chosen fields rather than copied, so nothing else the helper wrote in the
    // line reaches the log.
    Json relogged = {{"action", *action}, {"reason", reason}, {"stage", "WEB_GATEWAY_AUDIT"}};
    // A request's verdict names the grant it was let through with, as the gateway's tunnel line does.
    if (auto grant = read_request_number(*parsed, "grant")) relogged["grant"] = *grant;
    web::audit(audit, relogged);
  }
  // A closing Deny line with its own reason marks in the log that the kept text was cut.
  if (kept.cut)
    web::audit(audit,
               Json{{"action", "Deny"}, {"reason", kCaptureAuditCutReason}, {"stage", "WEB_GATEWAY_AUDIT"}});
}

// True when `folder`, as its path is written, lies below `above`.
bool lies_below(const std::filesystem::path& folder, const std::filesystem::path& above) {
  const std::filesystem::path written = folder.lexically_normal();
  const std::filesystem::path base = above.lexically_normal();
  // Compares whole path components: `/tmp/a` lies below `/tmp`, while `/tmpx` and `/tmp` itself do
  // not. The base must run out first, with something left of the folder.
  auto [at, in] = std::mismatch(base.begin(), base.end(), written.begin(), written.end());
  return at == base.end() && in != written.end();
}

// What stands where the private temporary folder belongs, said as what it is.
std::string obstacle_text(const platform::folders::FolderObstacle& obstacle) {
  using Kind = platform::folders::FolderObstacle::Kind;
  std::string text;
  switch (obstacle.kind) {
    case Kind::kLink: {
      text = std::string(kWebProfileIsLink) + obstacle.target.string();
      // The call examines what lies above the path it is given, so a made-up child name brings the
      // link's target itself into the check. The answer is then either the target or a folder
      // further up, and the two get different wording.
      auto open = platform::folders::folder_others_may_change_above(obstacle.target / "x");
      if (open && *open && **open == obstacle.target) {
        text += kWebProfileLinkOpen;
      } else if (open && *open) {
        text += kWebProfileLinkBelow;
        text += (*open)->string();
        text += kWebProfileLinkBelowSuffix;
      }
      return text + std::string(kWebProfileLinkSuffix);
    }
    case Kind::kDanglingLink:
      return std::string(kWebProfileIsLink) + obstacle.target.string() +
             std::string(kWebProfileDanglingSuffix);
    case Kind::kFile:
      return std::string(kWebProfileIsFile);
    case Kind::kOther:
      return std::string(kWebProfileIsOther);
    case Kind::kOtherOwner:
      return std::string(kWebProfileOtherOwner) +
             platform::folders::account_name(obstacle.owner).value_or(std::to_string(obstacle.owner)) +
             std::string(kWebProfileOtherOwnerSuffix);
  }
  // Each kind listed above returns by itself; this is reached only for a value outside them and
  // gives an empty text.
  return text;
}

}  // namespace

std::vector<std::string> default_capture_browsers() {
  // The order counts, as `pick_browser` takes the first path that fits.
  return {"/opt/google/chrome/chrome",
          "/opt/microsoft/msedge/msedge",
          "/usr/lib/chromium/chromium",
          "/usr/bin/chromium",
          "/usr/lib64/chromium-browser/chromium-browser",
          "/usr/bin/chromium-browser",
          "/snap/bin/chromium"};
}

// A chosen folder is used as it is, without a check. A failed lookup of the private folder becomes
// nullopt, and `web_profile_error` then works out the reason afresh for the message.
std::optional<std::filesystem::path> capture_temp_folder(const std::optional<std::filesystem::path>& chosen) {
  if (chosen) return chosen;
  auto folder = platform::folders::private_temp_folder();
  if (!folder) return std::nullopt;
  return *folder;
}

core::ApiError web_capture_error(std::string_view code) {
  // A code without a line of its own below keeps this text; the code itself is passed on unchanged
  // in either case.
  std::string_view message = kWebAddressRefused;
  if (code == "WEB_CAPTURE_FAILED") message = kWebCaptureFailed;
  if (code == "WEB_BROWSER_MISSING") message = kWebBrowserMissing;
  if (code == "WEB_PROFILE_FAILED") message = kWebProfileFailed;
  return core::ApiError::create(std::string(code), std::string(message), core::kOutcomeNotSent);
}

// With `profile`, the folder could not be made there and the message names just that path. Without
// it, no private temporary folder was available, and the causes are tried in turn: its location is
// unknown, something else stands in its place, or a folder above it can be changed by others.
core::ApiError web_profile_error(const std::optional<std::filesystem::path>& profile) {
  core::ApiError error = web_capture_error("WEB_PROFILE_FAILED");
  std::string& message = error.message;
  if (profile) {
    message += kWebProfileFolder;
    message += profile->string();
    return error;
  }
  auto folder = platform::folders::private_temp_folder_location();
  if (!folder) {
    message += kWebProfileUnknownSuffix;
    return error;
  }
  message += kWebProfileFolder;
  message += folder->string();
  // Asked before the folders above are looked at, so an obstacle at the place itself is named in
  // preference to an open folder further up.
  auto obstacle = platform::folders::private_folder_obstacle(*folder);
  if (obstacle && *obstacle) {
    message += obstacle_text(**obstacle);
    return error;
  }
  auto open_above = platform::folders::folder_others_may_change_above(*folder);
  if (open_above && *open_above) {
    const std::filesystem::path& open = **open_above;
    // The folder's path reads as lying elsewhere: a link on its way leads below the open folder.
    const auto link = lies_below(*folder, open) ? std::nullopt : platform::folders::link_above(*folder);
    // When the written path already shows that it lies below the open folder, naming that folder
    // is enough. Otherwise the message also names the link and its target, or the reader could not
    // see how the two are connected.
    if (link) {
      message += kWebProfileBelowLink;
      message += link->link.string();
      message += kWebProfileBelowLinkLeads;
      message += link->target.string();
      message += kWebProfileBelowLinkThen;
    } else {
      message += kWebProfileBelow;
    }
    message += open.string();
    message += kWebProfileBelowSuffix;
  } else {
    // Reached both when no folder above is open to others and when that check itself failed.
    message += kWebProfileOwnSuffix;
  }
  return error;
}

// Gives the reason of a Deny entry only if it is plain enough to be logged: at most 64 characters
// from A-Z, 0-9 and underscore. `BLOCKED_1` passes, while `blocked` or a text of 65 characters
// gives nullopt. Both the result's audit array and the relogged lines depend on this rule.
std::optional<std::string> deny_reason(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto action = entry.find("action");
  auto reason = entry.find("reason");
  if (action == entry.end() || !action->is_string() || action->get_ref<const std::string&>() != "Deny")
    return std::nullopt;
  if (reason == entry.end() || !reason->is_string()) return std::nullopt;
  const std::string& text = reason->get_ref<const std::string&>();
  if (text.size() > 64) return std::nullopt;
  for (char c : text)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return std::nullopt;
  return text;
}

// Returns a pointer into the array, so `finish_result` can change the fragment in place; it holds
// only while the array isn't altered. The first match wins, and entries that are not objects are
// skipped here.
Json* find_overview_fragment(Json& fragments) {
  for (Json& fragment : fragments) {
    if (!fragment.is_object()) continue;
    auto id = fragment.find("id");
    if (id != fragment.end() && id->is_string() && id->get_ref<const std::string&>() == kOverviewFragmentId)
      return &fragment;
  }
  return nullptr;
}

void remove_web_profile(const std::filesystem::path& folder, const std::filesystem::path& temp_folder) {
  const std::string name = folder.filename().string();
  // The removal below is recursive, so it is limited to a direct child of the temporary folder
  // named with the prefix and a UUID. The prefix is tested before `substr` cuts it off, which
  // keeps the offset within the name. Anything else is left alone silently.
  if (folder.parent_path() != temp_folder || !core::is_valid_utf8(name) ||
      !name.starts_with(kWebProfilePrefix) ||
      !core::parses_as_uuid(std::string_view(name).substr(kWebProfilePrefix.size())))
    return;
  std::error_code ignored;
  // Runs from a scope guard, where a thrown filesystem error would end the program; a failed
  // removal is therefore ignored.
  std::filesystem::remove_all(folder, ignored);
}

void forward_capture_audit(int stderr_fd, const AuditSink& audit) {
  HelperReports reports;
  // A duplicate is handed over, so the caller's own descriptor stays open.
  reports.attach(core::UniqueFd{::dup(stderr_fd)});
  relog_capture_audit(reports.read_to_end(), audit);
}

std::expected<WebCaptureResult, core::ApiError> capture_web_page(const Json& command,
                                                                 const core::CancellationToken& cancel,
                                                                 const CaptureSetup& setup) {
  // The checks down to the browser come first because no listener, folder or process exists yet,
  // so refusing needs no clean-up.
  if (!recipe_matches(command)) return capture_failure("WEB_CAPTURE_RECIPE_INVALID");
  auto url = command.find("url");
  if (url == command.end() || !url->is_string()) return capture_failure("WEB_URL_INVALID");
  if (auto checked = setup.policy.check_url(url->get_ref<const std::string&>()); !checked)
    return std::unexpected(checked.error());
  const std::optional<std::string> browser = pick_browser(setup.browsers);
  if (!browser) return capture_failure("WEB_BROWSER_MISSING");

  // Bound before the helper starts, since the port has to go into its input.
  auto listener = bind_gateway_listener();
  if (!listener) return capture_failure("WEB_PROXY_FAILED");
  const std::uint16_t port = listener->second;
  // A child token lets the gateway be stopped at the end of the run without cancelling the
  // caller's token, while a cancel by the caller still reaches it.
  const core::CancellationToken stop = cancel.child();
  // The helper's standard error, read while it runs: the gateway opens a tunnel for each grant there.
  auto reports = std::make_shared<HelperReports>();
  // The reports are held by a shared pointer because an early return only cancels the gateway
  // without waiting for it, so its task may briefly outlive this call.
  GatewayOptions gateway_options{setup.policy,
                                 [reports](const std::string& host, std::uint16_t target_port) {
                                   return reports->take_grant(host, target_port);
                                 },
                                 setup.resolve, setup.audit, kGatewayConnectionDeadline};
  auto gateway = core::task_pool().submit(
      [fd = std::make_shared<core::UniqueFd>(std::move(listener->first)), stop, gateway_options]() mutable {
        run_web_gateway(std::move(*fd), stop, std::move(gateway_options));
      });
  const core::ScopeExit stop_gateway([&stop] { stop.cancel(); });

  const auto folder = capture_temp_folder(setup.temp_folder);
  if (!folder) return std::unexpected(web_profile_error());
  const std::filesystem::path temp = *folder;
  const std::string id = core::new_uuid_v4();
  const std::filesystem::path profile = temp / (std::string(kWebProfilePrefix) + id);
  // `mkdir` fails if anything already has this name, so the profile is new and open to this
  // account alone. The removal guard follows only on success and so never touches a folder not
  // made here.
  if (::mkdir(profile.c_str(), 0700) != 0) return std::unexpected(web_profile_error(profile));
  const core::ScopeExit remove_profile([&profile, &temp] { remove_web_profile(profile, temp); });

  platform::process::Pipe in, out, err;
  if (platform::process::make_pipe(in) != 0 || platform::process::make_pipe(out) != 0 ||
      platform::process::make_pipe(err) != 0)
    return capture_failure("WEB_CAPTURE_FAILED");
  platform::process::SpawnRequest request;
  request.program = setup.helper_program.empty() ? self_program() : setup.helper_program;
  request.arguments = setup.helper_arguments;
  std::error_code cwd_error;
  // If the current folder cannot be determined, the path stays empty instead of an exception being
  // thrown.
  request.working_dir = std::filesystem::current_path(cwd_error).string();
  request.environment = inherited_environment();
  request.stdin_fd = in.read.get();
  request.stdout_fd = out.write.get();
  request.stderr_fd = err.write.get();
  auto tree = platform::process::spawn_tree(request);
  // The child's ends must be closed in this process: while a write end stays open here, the
  // readers of standard output and standard error never see the end of the stream.
  in.read.reset();
  out.write.reset();
  err.write.reset();
  if (!tree) return capture_failure("WEB_CAPTURE_FAILED");
  // The helper's whole tree, the browser with it, ends with the run on every path.
  const core::ScopeExit end_tree([&tree] { (*tree)->terminate(); });

  const bool written = write_fully(in.write.get(), helper_input(command, *browser, id, profile, port));
  // Closing the pipe marks the end of the input, which carries neither a length nor a trailing
  // newline.
  in.write.reset();
  if (!written) return capture_failure("WEB_CAPTURE_FAILED");
  // Read while the helper runs, since a helper that fills the pipe would otherwise block in its
  // write and never exit.
  auto output = core::task_pool().submit([fd = std::make_shared<core::UniqueFd>(std::move(out.read))] {
    return read_capture_output(std::move(*fd));
  });
  reports->attach(std::move(err.read));
  // This task also has to run beside the helper: it keeps standard error drained.
  auto audit = core::task_pool().submit(
      [reports, sink = setup.audit] { relog_capture_audit(reports->read_to_end(), sink); });
  const auto started = std::chrono::steady_clock::now();

  std::optional<core::ApiError> failure;
  // Cancellation is looked at first, then the time limit, then the child. A helper that has just
  // finished is therefore still reported as cancelled if the token is set.
  for (;;) {
    if (cancel.is_cancelled()) {
      (*tree)->terminate();
      failure = core::cancelled_error();
      break;
    }
    if (std::chrono::steady_clock::now() - started > kCaptureWait) {
      (*tree)->terminate();
      failure = web_capture_error("WEB_CAPTURE_TIMEOUT");
      break;
    }
    const platform::process::ChildState state = (*tree)->poll_child();
    if (state.kind == platform::process::ChildState::Running) {
      // Waits on the token rather than sleeping, so a cancel needn't wait out the 100 ms between
      // polls.
      cancel.wait_for(std::chrono::milliseconds(100));
      continue;
    }
    // An end by signal counts as a failure just like a nonzero exit code. The loop is left without
    // returning, so the steps below run for failures too.
    if (state.kind != platform::process::ChildState::Exited || state.exit_code != 0)
      failure = web_capture_error("WEB_CAPTURE_FAILED");
    break;
  }
  stop.cancel();
  // Waited for before the tree is ended, so no gateway work is left when this call returns from
  // here on.
  gateway.wait();
  // The browser may still hold the helper's standard error open; the tree's end closes it.
  (*tree)->terminate();
  audit.wait();
  // Returned only after the audit task is done, so a failed capture has its lines logged as well.
  if (failure) return std::unexpected(std::move(*failure));
  // The tree has ended and with it the writers of standard output, so the reader reaches the end
  // and this does not wait for a running helper. On failure the result isn't fetched; the task
  // owns its descriptor and finishes alone.
  auto bytes = output.get();
  if (!bytes) return capture_failure("WEB_CAPTURE_FAILED");
  return finish_result(*bytes, command, setup.policy);
}

}  // namespace kovra::runtime::web
