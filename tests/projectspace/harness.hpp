// What the Project Space tests share: a throw-away project folder, the application states the
// commands use (with the Api state pointed at the loopback fixture service or at a closed port),
// and a reading of the whole folder to prove that nothing was written.
#pragma once
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "app/api/api.hpp"
#include "app/assembly.hpp"
#include "app/chat/sources/sources.hpp"
#include "app/plans/cache/plans.hpp"
#include "app/projects/projects.hpp"
#include "app/runs/runtime.hpp"
#include "runtime/files/testdata/temp_project.hpp"
#include "tests/fixture_service/authority.hpp"

namespace kovra::app::testing {

// Nothing listens here: a loopback port refused at once, the service being unreachable.
inline constexpr const char* kUnreachableOrigin = "http://127.0.0.1:9";

inline std::shared_ptr<Api> api_for(const std::string& origin) {
  auto api = fixture_api_state(origin);
  if (!api) throw std::runtime_error(api.error().message);
  return *api;
}

// Every regular file below the root with its bytes.
inline std::map<std::string, std::string> folder_bytes(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    out[std::filesystem::relative(entry.path(), root).string()] =
        std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

struct Harness {
  explicit Harness(const std::string& origin) : api(api_for(origin)) {}

  ProjectCommandStates states() {
    return ProjectCommandStates{projects, api, activity, project_followers(plans, sources, runs)};
  }

  // The observations the run registry keeps for a project.
  std::vector<core::Json> observations(const std::string& project_id) {
    auto data = runs.lock();
    auto it = (*data)->observations.find(project_id);
    if (it == (*data)->observations.end()) return {};
    return {it->second.begin(), it->second.end()};
  }

  std::optional<std::string> held_project_id() {
    auto held = projects.space.lock();
    if (!**held) return std::nullopt;
    return (**held)->id;
  }

  std::shared_ptr<Api> api;
  Projects projects;
  std::shared_ptr<Activity> activity = std::make_shared<Activity>();
  Plans plans;
  Sources sources;
  Runs runs;
};

inline FolderPicker picks(const std::filesystem::path& folder) {
  return [folder] { return std::optional<std::string>(folder.string()); };
}

}  // namespace kovra::app::testing
