#include "runtime/runs/java_libraries.hpp"

#include <gtest/gtest.h>

namespace kovra::runtime::runs {
namespace {

using Kind = MissingJavaName::Kind;
using JavaPaths = std::vector<std::string>;

// Which missing names are a library the project lacks, beside misspellings of the JDK's packages and
// of the project's own, which a repair of the code mends.
TEST(MissingJavaLibraries, AreThePackagesNeitherTheJdkNorTheProjectsSourcesLieUnder) {
  const JavaPaths maven = {"src/main/java/com/example/App.java", "src/test/java/com/example/AppTest.java"};
  const JavaPaths plain = {"src/app/Main.java", "src/app/models/User.java"};
  const struct {
    const char* name;
    MissingJavaName missing;
    const JavaPaths& sources;
    bool library;
  } cases[] = {
      {"JUnit 3 beside Maven's layout", {Kind::kPackage, "junit.framework"}, maven, true},
      {"JUnit 4 beside a project of another domain", {Kind::kPackage, "org.junit"}, maven, true},
      {"a library of the project's own domain word", {Kind::kPackage, "com.google.gson"}, maven, true},
      {"a class the JVM could not load", {Kind::kClass, "org.h2.Driver"}, plain, true},
      {"a package of the project's own that is not written yet",
       {Kind::kPackage, "com.example.util"},
       maven,
       false},
      {"a misspelt package of the project's own", {Kind::kPackage, "app.modles"}, plain, false},
      {"a misspelt package of the JDK", {Kind::kPackage, "java.utill"}, plain, false},
      {"the JDK's XML", {Kind::kPackage, "org.w3c.dom2"}, plain, false},
      {"a package of one name", {Kind::kPackage, "util"}, plain, false},
      {"a class of the unnamed package", {Kind::kClass, "Main"}, plain, false},
      {"a simple name", {Kind::kSimpleName, "Gson"}, plain, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const JavaPaths found = missing_java_libraries({c.missing}, c.sources);
    EXPECT_EQ(found.size(), c.library ? 1U : 0U);
  }
  // Each package once, in the order first met; a class names its package.
  EXPECT_EQ(missing_java_libraries({{Kind::kPackage, "org.junit"},
                                    {Kind::kClass, "org.junit.Assert"},
                                    {Kind::kClass, "org.h2.Driver$Inner"}},
                                   plain),
            (JavaPaths{"org.junit", "org.h2"}));
}

}  // namespace
}  // namespace kovra::runtime::runs
