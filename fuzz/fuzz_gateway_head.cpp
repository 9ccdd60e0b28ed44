// The gateway's reading of a request head with any bytes, as far as it goes before any network
// work: the request line, then the URL rule on the CONNECT target. A target is named only for a
// CONNECT of HTTP/1 with three pieces, and a target the rule accepts is a host on port 443 without
// user information.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/utf8.hpp"
#include "runtime/web/address_policy.hpp"
#include "runtime/web/connect_request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace web = kovra::runtime::web;
  const std::string_view head(reinterpret_cast<const char*>(data), size);
  if (!kovra::core::is_valid_utf8(head)) return 0;  // the gateway refuses such a head first
  const web::ConnectRequestLine line = web::read_connect_line(head);
  if (line.method != "CONNECT" && line.method != "GET" && line.method != "HEAD" && line.method != "POST" &&
      line.method != "PRI" && line.method != "OTHER")
    std::abort();
  if (!line.target) return 0;
  if (line.parts != 3 || !line.http1 || line.method != "CONNECT" || line.target->empty()) std::abort();
  auto url = web::check_public_https_url("https://" + *line.target + "/");
  if (!url) return 0;
  if (url->host.empty() || kovra::api::effective_port(*url) != 443 || !url->username.empty() ||
      !url->password.empty())
    std::abort();
  return 0;
}
