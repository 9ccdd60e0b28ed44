// The service's capture command as the capture tests send it: the one recipe, for a page address.
#pragma once
#include <string>

#include "core/json.hpp"

namespace kovra::runtime::web::testing {

inline core::Json capture_recipe(const std::string& url) {
  core::Json command = core::Json::parse(R"({
    "authority": "SERVER_WEB_CAPTURE", "command": "CAPTURE_PUBLIC_URL",
    "recipe": "ISOLATED_CHROMIUM_PUBLIC_REFERENCE_V1", "network": "PUBLIC_HTTPS_ONLY",
    "viewport": {"width": 1280, "height": 900}, "max_dom_bytes": 250000, "max_image_bytes": 750000,
    "max_regions": 20, "max_network_bytes": 33554432, "max_network_connections": 32,
    "capture_timeout_ms": 55000, "allowed_ports": [443], "allowed_methods": ["GET", "HEAD"],
    "timeout_seconds": 8, "max_response_bytes": 1048576, "max_document_requests": 5,
    "max_resource_requests": 128, "allow_javascript": false, "allow_credentials": false,
    "allow_download": false})");
  command["url"] = url;
  return command;
}

}  // namespace kovra::runtime::web::testing
