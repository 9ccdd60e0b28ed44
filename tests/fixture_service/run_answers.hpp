// What the full-turn scenario answers about Build, Test and Run, derived from what the desktop sent,
// as a service that knows the project kinds a newcomer tries (Python, Node, Rust and a static HTML
// site, and the other standard kinds the desktop plans itself): which actions the runtime panel
// offers, what the last runs did and whether a failed one may be repaired (the "runtime_ui"
// decision), whether the project can be started (a check-only runtime record: a Python project with
// a requirements.txt only once the desktop's facts say its private venv is sealed for it, else with
// the install offered), and the operations of one Build, Test or Run, of the Build → Test → Run
// sequence or of that install (an execution grant). The runs it grants stay off the network: Cargo and
// npm are told to stay offline, and a Python install asks its package index only for the packages
// the requirements name (none for an empty requirements.txt).
#pragma once
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tests/fixture_service/fixture_service.hpp"

namespace kovra::fixture {

// The project's kind from its current files ([{path, content_hash}]) and the standard facts the
// desktop sent: "RUST_NODE" (a root Cargo.toml beside a root package.json), "RUST", "NODE", the
// language kovra.project.json declares ("PYTHON", "CPP" or "JAVA"), else "STATIC_HTML" (a root
// index.html and no program manifest or source), the one language of the sources, or "UNSUPPORTED".
std::string project_kind_of(const nlohmann::json& current_files, const nlohmann::json& standard);

// What a service may say of a failed step of a Java project whose errors use a class of its .jar
// files, offering no repair (the window's tests serve it as a decision). This scenario itself offers
// its repair for every failed step and leaves it to the desktop, which alone reads the output, to
// withdraw it (app/runs/repair_offer.hpp).
inline constexpr std::string_view kJarsNotOnClassPath =
    "โปรเจกต์มีไฟล์ .jar ที่ Build/Test/Run ของ Java ไม่ใส่ใน class path และการแก้ code ไม่ทำให้ class จาก .jar "
    "ใช้ได้ จึงไม่เสนอ แก้ Error · build และ test โปรเจกต์แบบนี้ด้วยเครื่องมือของโปรเจกต์เองใน Terminal";

// The decision members of kind "runtime_ui" for the request's observations {current_files, history,
// standard, static_manifest, jar_files}: `actions`, `built`, `message`, `steps`, `project_kind`,
// `repair_required` and `fix_error`. A step of a standard project that the desktop's planner would
// refuse is left off (and the Run of a C++ or Java program no Build has written this session), the
// message naming each such step with the planner's own words; so is a step a Rust or Node project
// has nothing to call for (a library crate's Run, a script package.json does not name), with what to
// add. Files this service plans nothing for say what they lack (a page not at the root, a file named
// like a manifest beside standard sources). The pipeline is offered where its Run would be taken
// after its Build. A failed Build, Test or Run whose whole output the page holds is offered for
// repair: what the output says is the desktop's to read, and is never in the records it sends.
nlohmann::json runtime_ui_members(const nlohmann::json& observations);

// What the runtime panel offers for a project described by its current files alone (a proposal's
// health round carries no standard facts), said after "กด Apply แล้ว": Build/Test in Terminal / Output
// where the panel offers them, the page's "เปิดเว็บ" for a static site, and for a project whose steps
// it keeps off (a CMake, Maven or Gradle file at its root, sources it builds nothing for) that it does
// not, with why and what to use instead.
std::string after_apply_steps(const nlohmann::json& current_files);

// The service's runtime record for a "/v1/desktop/runtime/prepare" request: bound to it, a
// check-only answer for a requirement check (not ready, with the planner's refusal, for a step it
// would refuse for want of its main), else the execution grant of the action (or of the pipeline's
// steps the planner takes, or of the dependency install the user chose), or "UNSUPPORTED" with its
// reason.
nlohmann::json runtime_answer(const nlohmann::json& request);

// The route's handler over runtime_answer.
FixtureService::Handler runtime_answers();

// The operations of `action` ("build", "test" or "run") for the request's project: an array, empty
// when the project has no such step.
nlohmann::json operations_for(const nlohmann::json& request, const std::string& action);

}  // namespace kovra::fixture
