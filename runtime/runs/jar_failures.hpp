// Which errors of a failed Java step name a class that one of the project's archives (.jar files)
// holds. Java's standard Build, Test and Run put no archive on the class path, so such a failure comes
// back on every press, whatever a repair of the code changes; any other failure of a project that
// carries archives (a syntax error, a missing import between the project's own classes, an
// undecodable source) is the code's own. The errors are read as javac and the JVM print them: "package
// a.b does not exist", the "symbol: class X" or "symbol: variable X" under "cannot find symbol",
// "class file for a.b.C not found", and a ClassNotFoundException or NoClassDefFoundError of a.b.C. A
// simple name that one of the project's own Java sources is named after (X.java) is the project's own
// class, never an archive's. Blocking file access (the archives are read): call it on the task pool.
#pragma once
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "runtime/scan/project_scan.hpp"

namespace kovra::runtime::runs {

// A name a failed Java step says it could not find.
struct MissingJavaName {
  enum class Kind : std::uint8_t {
    kPackage,     // "org.junit" of "package org.junit does not exist"
    kSimpleName,  // "Assert" of "symbol: variable Assert"
    kClass,       // "org.h2.Driver" of "ClassNotFoundException: org.h2.Driver"
  };
  Kind kind = Kind::kPackage;
  std::string name;
  bool operator==(const MissingJavaName&) const = default;
};

// The names the output says were not found, in the order first met, each once.
std::vector<MissingJavaName> missing_java_names(std::string_view output);

// For each of `missing` that an archive of `jars` (project-relative paths) provides: {"name", "jar"}
// with the first such archive in the order given, in the order of `missing`, at most `limit` entries.
// A package is provided by an archive that holds a class directly in it, a simple name by one that
// holds a class of that name (unless `own_classes` holds it), a class by one that holds it. An archive
// that cannot be read provides nothing. Each archive is read at most once, and only while a name is
// left to match.
core::Json names_from_jars(const ProjectSpace& project, const std::vector<std::string>& jars,
                           const std::vector<MissingJavaName>& missing,
                           const std::set<std::string>& own_classes, std::size_t limit);

}  // namespace kovra::runtime::runs
