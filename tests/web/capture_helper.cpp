// The capture helper as the capture tests run it: the product's helper with the loopback address
// policy, the browser told to trust the fixture's certificate (argument 1: its public-key hash) and
// the test's temporary folder (argument 2).
#include <csignal>
#include <string>

#include "runtime/web/address_policy_test_support.hpp"
#include "runtime/web/capture_browser.hpp"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  kovra::runtime::web::CaptureBrowserSetup setup;
  setup.policy = kovra::runtime::web::WebAddressPolicyTestAccess::loopback_policy();
  if (argc > 1)
    setup.extra_browser_arguments.push_back(std::string("--ignore-certificate-errors-spki-list=") + argv[1]);
  if (argc > 2) setup.temp_folder = argv[2];
  return kovra::runtime::web::run_capture_helper(0, 1, 2, setup);
}
