#include "runtime/kinds/jar_classes.hpp"

#include <gtest/gtest.h>

#include "runtime/kinds/jar_archive_test.hpp"
#include "runtime/scan/project_fixture_test.hpp"

namespace kovra::runtime {
namespace {

using Names = std::vector<std::string>;

// The classes of an archive are its .class entries by binary name; folders, resources, the
// manifest's folder (with a multi-release copy) and the module and package descriptors are none.
TEST(JarClassNames, AreTheClassEntriesByBinaryName) {
  fixture::Folder folder;
  const std::string bytes = fixture::write_jar(
      folder.file("greet.jar"),
      {"META-INF/", "META-INF/MANIFEST.MF", "META-INF/versions/11/greet/Greeting.class", "module-info.class",
       "greet/", "greet/Greeting.class", "greet/Greeting$Part.class", "greet/package-info.class",
       "greet/messages.properties", "org/junit/Assert.class", "Loose.class"});
  EXPECT_EQ(jar_class_names(bytes),
            Names({"greet.Greeting", "greet.Greeting$Part", "org.junit.Assert", "Loose"}));
}

// Bytes that are no archive are refused; an empty file is an archive of nothing, as libzip reads it.
TEST(JarClassNames, RefuseBytesThatAreNoArchive) {
  for (const std::string& bytes : {std::string("PK\x03\x04 not really", 16), std::string(4096, 'x')}) {
    EXPECT_EQ(jar_class_names(bytes), std::unexpected(std::string(kJarUnreadable)));
  }
  EXPECT_EQ(jar_class_names(""), Names());
}

// The scan's archives, catalogued or not and whatever the case of their ending, in byte order; a
// folder named like one is none.
TEST(JarPaths, AreTheArchivesTheScanFound) {
  fixture::Folder folder;
  fixture::write_jar(folder.file("lib/b.jar"), {"b/B.class"});
  fixture::write_jar(folder.file("jars/A.JAR"), {"a/A.class"});
  folder.write("src/app/Main.java", "package app;\nclass Main {}\n");
  std::filesystem::create_directories(folder.file("odd.jar"));
  folder.write("odd.jar/readme.txt", "a folder\n");
  const ProjectSpace project = *open_project_root(folder.path());
  const auto scan = scan_project_space(project);
  ASSERT_TRUE(scan.has_value()) << scan.error();
  EXPECT_EQ(jar_paths(*scan), Names({"jars/A.JAR", "lib/b.jar"}));
  EXPECT_EQ(read_jar_classes(project, "lib/b.jar"), Names({"b.B"}));
}

}  // namespace
}  // namespace kovra::runtime
