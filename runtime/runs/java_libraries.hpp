// Which packages the errors of a failed Java step use that no source and no .jar of the project holds:
// a library the project lacks (JUnit's `junit.framework` of tests kept in Maven's layout, `org.junit`,
// `com.google.gson`). Java's standard Build, Test and Run compile the project's own sources against
// the JDK alone and fetch nothing, so such a failure comes back on every press, whatever a repair of
// the code changes; it is told as a missing library, as a .jar's classes are (jar_failures.hpp). Only
// what is plainly no part of the project or the JDK counts, so that a misspelt import stays the code's
// own and keeps its repair: a package of the JDK's namespaces (`java.utill`), a package of one name
// only (`util`), and a package whose root the project's sources lie under (`app.modles` beside
// `src/app/`, `com.example.util` beside `src/main/java/com/example/`). A package's root is its first
// name, or its first two where the first is a domain's (com, org, net, io, ...). Nothing is read: the
// answer comes from the errors' names and the sources' paths.
#pragma once
#include <span>
#include <string>
#include <vector>

#include "runtime/runs/jar_failures.hpp"

namespace kovra::runtime::runs {

// The packages of `missing` (a missing package itself, or the package of a class a ClassNotFoundException
// or NoClassDefFoundError names) that are a library the project lacks, given the paths of the
// project's Java sources; in the order first met, each once.
std::vector<std::string> missing_java_libraries(const std::vector<MissingJavaName>& missing,
                                                std::span<const std::string> java_sources);

}  // namespace kovra::runtime::runs
