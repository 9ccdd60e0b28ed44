/*
 * Times the check made before a step starts on a generated C++ project, printing milliseconds for
 * a first run, for repeats on an unchanged tree, and after single files are added. One memory
 * object is passed to every check, and its trees to every bare walk, so the order of the calls
 * decides what each figure means.
 */
#include <chrono>
#include <cstdio>
#include <fstream>
#include <filesystem>
#include "bench/project_shapes.hpp"
#include "runtime/kinds/command.hpp"
#include "runtime/process/environment.hpp"
#include "runtime/process/surroundings.hpp"
#include "runtime/process/project_tree.hpp"
#include "platform/folders/access_judge.hpp"
using namespace kovra::runtime::process;
namespace fs = std::filesystem;
int main() {
  const fs::path base = kovra::bench::scratch_folder("prof");
  std::string error;
  const fs::path root = base / "cpp";
  kovra::bench::make_cpp_project(root, &error);
  RunCommand c; c.program = "/usr/bin/true"; c.working_dir = root.string(); c.action = Action::Build;
  c.surroundings.project_root = root.string(); c.surroundings.tool = "c++";
  const auto env = build_child_environment();
  SurroundingsMemory memory;
  auto t = [&] { auto b = std::chrono::steady_clock::now(); auto r = check_step_surroundings(c, env, memory); double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - b).count(); if (!r) printf("refused %s\n", r.error().c_str()); return ms; };
  // The judge is new on each call and built before the clock starts, so its construction is not
  // counted.
  auto w = [&] { kovra::platform::folders::PlaceJudge j; auto b = std::chrono::steady_clock::now(); walk_tree(root, j, memory.trees); return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - b).count(); };
  printf("cold %.2f\n", t());
  for (int i = 0; i < 5; ++i) printf("warm %.3f\n", t());
  fs::path deep;
  // Ends as the last folder visited, a module folder two levels below src.
  for (auto& e : fs::recursive_directory_iterator(root / "src")) if (e.is_directory()) deep = e.path();
  for (int i = 0; i < 20; ++i) {
    std::ofstream(deep / ("x" + std::to_string(i) + ".cpp")) << "x";
    double a = w();
    // A second new file, so the check also meets a change that the walk just timed has not seen.
    std::ofstream(deep / ("y" + std::to_string(i) + ".cpp")) << "x";
    double b = t();
    printf("after change: walk %.3f check %.3f\n", a, b);
  }
  fs::remove_all(base);
}
