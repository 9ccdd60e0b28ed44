#include "runtime/process/listeners.hpp"

namespace kovra::runtime::process {

std::vector<platform::process::Endpoint> list_job_listeners(platform::process::ProcessTree& tree) {
  auto pids = tree.members();
  return platform::process::list_listeners(pids);
}

std::string listener_text(const std::vector<platform::process::Endpoint>& endpoints) {
  std::string text;
  for (const auto& endpoint : endpoints) {
    if (!text.empty()) text += '\n';
    text += platform::process::endpoint_text(endpoint);
  }
  return text;
}

}  // namespace kovra::runtime::process
