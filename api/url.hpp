// Web addresses read the way a browser's URL parser reads them, for the schemes the application
// talks over (http, https, and ws, wss and ftp, which share their rules): scheme and host
// lower-cased, international host names in their ASCII form, IPv4 and IPv6 forms normalized, a
// default port dropped, "." and ".." path segments resolved, and the characters a browser would
// percent-encode encoded. A relative reference is resolved against a base address. Any other scheme
// ("data:", "mailto:", ...) is read only as far as its scheme; the rest is kept as it came.
//
// Pure functions; the service origin check, the run's output links and the web check of a page all
// read addresses through here, so they agree on what an address means.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kovra::api {

struct Url {
  std::string scheme;  // lower-case
  bool special = false;
  std::string username;  // percent-encoded
  std::string password;
  std::string host;                     // a domain, a dotted IPv4 address or "[v6]"; empty when not special
  std::optional<std::uint16_t> port;    // absent when none was given or it is the scheme's default
  std::string path;                     // "/..." for a special scheme; the rest of the text otherwise
  std::optional<std::string> query;     // without its "?"
  std::optional<std::string> fragment;  // without its "#"
};

// 80, 443, 80, 443, 21 for http, https, ws, wss, ftp; nothing otherwise.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// The port the address names, or its scheme's default; 0 when neither exists.
std::uint16_t effective_port(const Url& url);

// A host as the URL rules read it: "[v6]" in its shortest form, a dotted IPv4 address (also from
// the hexadecimal, octal and short forms), or a lower-case ASCII domain; nothing when invalid.
std::optional<std::string> parse_host(std::string_view input);

// The address of `input`, resolved against `base` when it is relative; nothing when it cannot be
// read, or when it is relative and there is no special base.
std::optional<Url> parse_url(std::string_view input, const Url* base = nullptr);

// The address written out: scheme ":" ("//" userinfo host port) path ("?" query) ("#" fragment).
std::string serialize_url(const Url& url, bool without_fragment = false);

}  // namespace kovra::api
