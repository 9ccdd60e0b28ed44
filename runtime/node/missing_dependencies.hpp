// What a Node project's package.json calls for that this machine does not hold yet, told to the
// service beside the package.json facts: the packages "dependencies" and "devDependencies" name that
// the project's node_modules lacks, and the programs the scripts of Build, Test and Run call by name
// that neither the project's node_modules/.bin nor this machine holds. With them the service can say
// why a step would fail before it is pressed (a fresh clone has no node_modules at all) and offer the
// install as a step of its own.
//
// A report, never a guard: the programs are read from each script's text as far as plain words go,
// and nothing is refused or allowed on them (the argument boundary and the checks before each program
// starts stay what they are). Blocking; reads only, starts nothing.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "runtime/scan/project_scan.hpp"

namespace kovra::runtime {

// The scripts npm runs for Build, Test and Run, each between its "pre" and "post" script.
inline constexpr std::string_view kStepScripts[] = {"prebuild", "build",    "postbuild", "pretest",  "test",
                                                    "posttest", "prestart", "start",     "poststart"};

// The programs a script's text starts by name, in order, each once: the first word of every command
// (commands end at "&&", "||", ";", "|", "&", a line break or a parenthesis), after "NAME=value"
// words and after words that hand on to the next one ("env", "exec", "nice", "if", "then", "!", ...).
// A command whose first word is no plain name (a path, a quoted or substituted word, a variable) is
// left out, and so are shell builtins and keywords ("cd", "echo", "test", "for", ...): neither is
// looked up on PATH.
std::vector<std::string> script_programs(std::string_view script);

// {"missing_packages", "missing_programs"} for the "package" object of the package.json facts (its
// "dependencies", "devDependencies" and "scripts"), measured against the project's root folder:
// "missing_packages" holds, in byte order and once each, the names whose folder in node_modules has no
// package.json (links followed, as Node follows them); "missing_programs" holds {"program", "script"}
// for every program of kStepScripts (in that order) that node_modules/.bin cannot run and the tool
// lookup does not find on this machine. Both are empty when nothing is missing.
core::Json missing_node_dependencies(const ProjectSpace& project, const core::Json& package);

}  // namespace kovra::runtime
