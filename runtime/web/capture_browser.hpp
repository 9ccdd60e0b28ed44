// The capture helper: this executable started with "--web-capture-helper" by the capture run. It
// reads the run's input object on standard input, starts a headless Chromium-family browser on the
// run's fresh profile folder with every connection sent through the run's loopback CONNECT gateway,
// and drives it over the DevTools protocol on a pipe (--remote-debugging-pipe, no TCP port). It
// intercepts every request and response (GET and HEAD only, public https addresses only, no
// credentials, no downloads, at most 128 requests and 5 documents, bodies of at most 1 MiB, 8 s per
// request, 50 s in all), loads the one page, waits until the page and its network are quiet, reads
// the page's facts and main regions and takes a JPEG of the 1280 x 900 viewport. Every document the
// page shows is sandboxed without downloads: a download the page starts itself would go out through
// the browser's download manager, beside the interception.
//
// Contract with the run: exactly one line on standard output, the object {"fragments", "audit"} as
// compact JSON, and exit code 0; any failure ends with a non-zero exit code and no output. Every
// denial and every passed fetch is an audit entry, kept for the output and written at once as one
// JSON line on standard error. Standard error also carries a tunnel grant (helper_reports.hpp) for
// each request let through, numbered by that request and written before the request goes on: the
// run's gateway opens one tunnel for each grant and no other. Once the request has gone out on a
// connection, or has ended, its grant lapses (a lapse line follows), so a request served on a
// connection already open leaves no grant behind. Every request let through gets its verdict, the
// audit entry Fetch "ALLOWED" with its grant's number ("grant"), as it is let out, whatever becomes of
// it afterwards, so each request that can reach a site has exactly one; its answer adds a line with
// the same grant only when it is a redirect passed on ("REDIRECT") or is cut off (a Deny reason). The
// gateway's line of a tunnel lists the grants of its host that were still open when it opened, the
// requests it may carry. A request the browser gives up ends its wait:
// when the page's main frame shows another document, the requests of the documents before it are
// waited for no longer (the browser drops them without an event), and a command on a paused request
// that the browser refuses ends that request with the command's audit line, not the capture. The
// browser's profile turns off its speculative loading (preconnections, names looked up ahead,
// prefetch and prerender of speculation rules), which the interception never sees. WebSockets,
// which the interception never pauses, are sent by the browser's proxy settings to a port that
// refuses them. A DevTools message without the members the helper relies on fails the capture with
// its audit line (devtools_messages.hpp). The browser runs in a process group of its own below the
// helper (capture_browser_start.hpp) and is killed when the helper ends; the run ends the helper's
// whole tree in any case.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "runtime/web/address_policy.hpp"

namespace kovra::runtime::web {

struct CaptureBrowserSetup {
  WebAddressPolicy policy = WebAddressPolicy::public_only();
  // Arguments added before the start page; tests use one to trust their fixture's certificate.
  std::vector<std::string> extra_browser_arguments;
  std::optional<std::filesystem::path> temp_folder;  // empty: the private temporary folder
};

// Runs one capture over the given descriptors; returns the process's exit code.
int run_capture_helper(int input_fd, int output_fd, int audit_fd, const CaptureBrowserSetup& setup = {});

}  // namespace kovra::runtime::web
