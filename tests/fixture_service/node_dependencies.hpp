// What the full-turn scenario says of a Node project's packages and tools, from the package.json facts
// the desktop sent ("static_manifest", with the packages node_modules lacks and the programs of the
// step scripts this machine lacks) and, in a runtime request, its Node facts (locked versions, the
// manifest's "engines" and "packageManager"). A project whose node_modules lacks packages its
// package.json names gets their install as a step of its own, asked for by the user like every step:
// npm ci with an npm lockfile, else npm install, without any lifecycle script (the project's own
// included: where its package.json has some, or workspaces, the offer and the question name what is
// skipped and what to do), an audit or a funding request, its dependency receipt recorded once it
// passed. A step whose script calls a
// program the machine lacks is not ready, and the program is named with where to get it.
#pragma once
#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kovra::fixture {

// The packages package.json names that the project's node_modules lacks, as the desktop told them
// (`package_facts` is its "static_manifest"); empty when node_modules holds them all.
std::vector<std::string> missing_node_packages(const nlohmann::json& package_facts);

// Why the project cannot build, test or run before the install: the packages node_modules lacks
// ("node_modules ยังไม่มีแพ็กเกจที่ package.json ระบุ 2 รายการ: terser, uvu"), or nothing when none.
std::string missing_packages_reason(const nlohmann::json& package_facts);

// The requirement check of `action` of a Node project (with `pipeline`, of each of its steps), over the
// check-only `record`, which is ready on entry: when packages are missing, not ready, with why, the
// install offered and what it will install; when a script of the step calls a program this machine
// lacks, not ready, the program among the missing tools. While packages are missing only Node.js and
// the package managers are named that way: the other programs may come with the packages. `facts` are
// the observations of the request's runtime facts.
void check_node_dependencies(const nlohmann::json& current_files, const nlohmann::json& facts,
                             const std::string& action, bool pipeline, nlohmann::json& record);

// The members of the install's grant laid over the runtime record ("operations",
// "record_dependency_receipt_on_success", "node_manifest", "consent_message"), for a Node project
// with a root package.json; else why there is nothing to install.
std::expected<nlohmann::json, std::string> node_install_grant(const nlohmann::json& current_files,
                                                              const nlohmann::json& facts);

}  // namespace kovra::fixture
