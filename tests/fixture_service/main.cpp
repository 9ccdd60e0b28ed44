// kovra-fixture-service [--port N] [--script FILE | --scenario full-turn | --scenario api-smoke [--fault F] |
//                        --scenario source-smoke PROJECT_ROOT | --scenario runtime-smoke |
//                        --scenario health-smoke [--fault zero-tests-pass]]
// Serves the loopback imitation of the Kovra service until SIGINT or SIGTERM. Prints its origin as
// the first line on standard output, so a caller can read where it listens. "--scenario full-turn"
// plays a whole chat turn up to an applied proposal (full_turn.hpp); "--scenario api-smoke" answers
// the API self-test of "--api-smoke", broken on purpose by "--fault dropped-stream" or "--fault
// wrong-echo" (api_self_test.hpp); "--scenario source-smoke" adds the source and plan scenarios,
// which change files of the project at PROJECT_ROOT (source_self_test.hpp); "--scenario
// runtime-smoke" answers the runs of "--runtime-smoke" (runtime_self_test.hpp); "--scenario
// health-smoke" answers the health self-test of "--health-smoke" (health_self_test.hpp).
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "tests/fixture_service/api_self_test.hpp"
#include "tests/fixture_service/fixture_service.hpp"
#include "tests/fixture_service/full_turn.hpp"
#include "tests/fixture_service/health_self_test.hpp"
#include "tests/fixture_service/runtime_self_test.hpp"
#include "tests/fixture_service/script.hpp"
#include "tests/fixture_service/source_self_test.hpp"

int main(int argc, char** argv) {
  std::uint16_t port = 0;
  std::string script(kovra::fixture::default_script());
  bool full_turn = false;
  bool runtime_smoke = false;
  std::optional<kovra::fixture::ApiSelfTestFault> api_smoke;
  std::optional<std::string> source_root;
  std::optional<kovra::fixture::HealthSelfTestFault> health_smoke;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      port = static_cast<std::uint16_t>(std::stoi(argv[++i]));
    } else if (arg == "--script" && i + 1 < argc) {
      std::ifstream in(argv[++i], std::ios::binary);
      if (!in) {
        std::cerr << "kovra-fixture-service: cannot read " << argv[i] << "\n";
        return 2;
      }
      std::ostringstream text;
      text << in.rdbuf();
      script = text.str();
    } else if (arg == "--scenario" && i + 1 < argc && std::string(argv[i + 1]) == "full-turn") {
      full_turn = true;
      ++i;
    } else if (arg == "--scenario" && i + 1 < argc && std::string(argv[i + 1]) == "api-smoke") {
      api_smoke = kovra::fixture::ApiSelfTestFault::kNone;
      ++i;
    } else if (arg == "--scenario" && i + 1 < argc && std::string(argv[i + 1]) == "runtime-smoke") {
      runtime_smoke = true;
      ++i;
    } else if (arg == "--scenario" && i + 2 < argc && std::string(argv[i + 1]) == "source-smoke") {
      source_root = argv[i + 2];
      i += 2;
    } else if (arg == "--scenario" && i + 1 < argc && std::string(argv[i + 1]) == "health-smoke") {
      health_smoke = kovra::fixture::HealthSelfTestFault::kNone;
      ++i;
    } else if (arg == "--fault" && health_smoke && i + 1 < argc &&
               kovra::fixture::health_self_test_fault(argv[i + 1]).has_value()) {
      health_smoke = kovra::fixture::health_self_test_fault(argv[++i]);
    } else if (arg == "--fault" && api_smoke && i + 1 < argc &&
               kovra::fixture::api_self_test_fault(argv[i + 1]).has_value()) {
      api_smoke = kovra::fixture::api_self_test_fault(argv[++i]);
    } else {
      std::cerr << "usage: kovra-fixture-service [--port N] [--script FILE | --scenario full-turn | "
                   "--scenario api-smoke [--fault dropped-stream|wrong-echo] | --scenario source-smoke "
                   "PROJECT_ROOT | --scenario runtime-smoke | --scenario health-smoke [--fault "
                   "zero-tests-pass]]\n";
      return 2;
    }
  }
  // Block the stop signals before any thread starts, then wait for one of them here.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  kovra::fixture::FixtureService service;
  if (full_turn) {
    kovra::fixture::serve_full_turn(service);
  } else if (source_root) {
    kovra::fixture::serve_source_self_test(service, *source_root);
  } else if (api_smoke) {
    kovra::fixture::serve_api_self_test(service, *api_smoke);
  } else if (runtime_smoke) {
    kovra::fixture::serve_runtime_self_test(service);
  } else if (health_smoke) {
    kovra::fixture::serve_health_self_test(service, *health_smoke);
  } else if (auto loaded = kovra::fixture::load_script(service, script); !loaded) {
    std::cerr << "kovra-fixture-service: " << loaded.error() << "\n";
    return 2;
  }
  if (auto started = service.start(port); !started) {
    std::cerr << "kovra-fixture-service: " << started.error() << "\n";
    return 1;
  }
  std::cout << service.origin() << std::endl;
  int signal = 0;
  sigwait(&stop_signals, &signal);
  service.stop();
  return 0;
}
