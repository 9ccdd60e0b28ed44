/*
 * Checks the two halves of the archive lookup separately. The first test feeds compiler and JVM
 * output to missing_java_names and compares the whole list, order included. The second writes
 * small archives into a temporary project and asks names_from_jars about one hand-made name at a
 * time, then about several together to show order and limit. Neither test runs Java.
 */
#include "runtime/runs/jar_failures.hpp"

#include <gtest/gtest.h>

#include "runtime/kinds/jar_archive_test.hpp"
#include "runtime/scan/project_fixture_test.hpp"

namespace kovra::runtime::runs {
namespace {

using core::Json;
using Kind = MissingJavaName::Kind;
using Names = std::vector<MissingJavaName>;

// What javac 17 and the JVM print, as they print it.
TEST(MissingJavaNames, AreReadAsJavacAndTheJvmPrintThem) {
  // Each expected list is exact, so an extra, repeated or reordered name fails. In the first case
  // Helper is reported twice but listed once, between Greeting and org.junit. In the last,
  // org/h2/Driver and org.h2.Driver come from two different errors and still give one entry.
  const struct {
    const char* name;
    std::string output;
    Names names;
  } cases[] = {
      {"imports and uses of a package and its classes",
       "src/app/Main.java:3: error: package greet does not exist\nimport greet.Greeting;\n            ^\n"
       "src/app/Main.java:8: error: cannot find symbol\n        System.out.println(Greeting.of(\"Java\"));\n"
       "                           ^\n  symbol:   variable Greeting\n  location: class Main\n"
       "src/app/Main.java:10: error: cannot find symbol\n        Helper h = new Helper();\n        ^\n"
       "  symbol:   class Helper\n  location: class Main\n"
       "src/app/Main.java:10: error: cannot find symbol\n  symbol:   class Helper\n  location: class Main\n"
       "src/app/Second.java:2: error: package org.junit does not exist\n",
       {{Kind::kPackage, "greet"},
        {Kind::kSimpleName, "Greeting"},
        {Kind::kSimpleName, "Helper"},
        {Kind::kPackage, "org.junit"}}},
      {"a method or a static member is no class",
       "src/app/Main.java:5: error: cannot find symbol\n  symbol:   method oops(String)\n  location: class "
       "Main\n"
       "src/app/Main.java:6: error: cannot find symbol\n  symbol:   static of\n  location: class Greeting\n",
       {}},
      {"a syntax error, an undecodable source and a type error name nothing",
       "src/app/Stub.java:2: error: illegal start of expression\n"
       "src/app/Stock.java:4: error: unmappable character (0xE4) for encoding UTF-8\n"
       "src/app/Main.java:11: error: incompatible types: String cannot be converted to int\n",
       {}},
      {"classes the JVM could not load, and a class file javac could not read",
       "Exception in thread \"main\" java.lang.NoClassDefFoundError: org/h2/Driver\n"
       "Caused by: java.lang.ClassNotFoundException: org.h2.Driver\r\n"
       "src/app/Main.java:4: error: cannot access Base\n  class file for lib.Base not found\n",
       {{Kind::kClass, "org.h2.Driver"}, {Kind::kClass, "lib.Base"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(missing_java_names(c.output), c.names);
  }
}

// A name is the archives' only where one holds it: a package by a class directly in it, a simple name
// by a class of that name that the project does not define itself, a class by its binary name.
TEST(NamesFromJars, AreTheMissingNamesAnArchiveProvides) {
  fixture::Folder folder;
  // Greeting$Part is there for the nested-class case, which must find it by the name Part alone.
  // util/Helper.class gives the archive a class whose name the project also uses.
  fixture::write_jar(folder.file("lib/greet.jar"), {"META-INF/MANIFEST.MF", "greet/Greeting.class",
                                                    "greet/Greeting$Part.class", "util/Helper.class"});
  fixture::write_jar(folder.file("lib/h2.jar"), {"org/h2/Driver.class"});
  // Plain text under a .jar name, to stand for an archive that cannot be read.
  folder.write("lib/broken.jar", "PK not an archive");
  const ProjectSpace project = *open_project_root(folder.path());
  // The broken archive comes first, so every successful lookup has to pass over it: an unreadable
  // archive must not end the search.
  const std::vector<std::string> jars = {"lib/broken.jar", "lib/greet.jar", "lib/h2.jar"};
  // Helper is in this set and in greet.jar, so its case comes back empty only because the
  // project's own classes win. Without the entry, lib/greet.jar would be reported.
  const std::set<std::string> own = {"Main", "Helper"};
  const struct {
    const char* name;
    MissingJavaName missing;
    Json jar;  // null: none provides it
  } cases[] = {
      {"a package an archive holds a class of", {Kind::kPackage, "greet"}, "lib/greet.jar"},
      {"a package only above the archive's classes", {Kind::kPackage, "org"}, nullptr},
      {"a package of no archive", {Kind::kPackage, "org.junit"}, nullptr},
      {"a class by its simple name", {Kind::kSimpleName, "Greeting"}, "lib/greet.jar"},
      {"a nested class by its simple name", {Kind::kSimpleName, "Part"}, "lib/greet.jar"},
      {"a simple name the project defines itself", {Kind::kSimpleName, "Helper"}, nullptr},
      {"a simple name of no class", {Kind::kSimpleName, "oops"}, nullptr},
      {"a class by its binary name", {Kind::kClass, "org.h2.Driver"}, "lib/h2.jar"},
      {"a class of another package", {Kind::kClass, "org.h2.Other"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The nested braces read from outside in as the array's list, one object, and that object's
    // pairs. When nothing provides the name, the result is an empty array, not null.
    const Json expected =
        c.jar.is_null() ? Json::array() : Json::array({{{"name", c.missing.name}, {"jar", c.jar}}});
    // One name is passed at a time, so the limit of 8 has no effect here.
    EXPECT_EQ(names_from_jars(project, jars, {c.missing}, own, 8), expected);
  }
  // Helper stands in the middle to show that a skipped name neither appears in the result nor
  // stops the names after it.
  const Names several = {
      {Kind::kPackage, "greet"}, {Kind::kSimpleName, "Helper"}, {Kind::kClass, "org.h2.Driver"}};
  EXPECT_EQ(names_from_jars(project, jars, several, own, 8),
            Json::array({{{"name", "greet"}, {"jar", "lib/greet.jar"}},
                         {{"name", "org.h2.Driver"}, {"jar", "lib/h2.jar"}}}));
  // With a limit of 1 the loop ends once greet is found, so the driver is left out although h2.jar
  // holds it.
  EXPECT_EQ(names_from_jars(project, jars, several, own, 1),
            Json::array({{{"name", "greet"}, {"jar", "lib/greet.jar"}}}));
}

}  // namespace
}  // namespace kovra::runtime::runs
