// The classes the Java archives (.jar files) of a project hold, read from the names of their entries.
// Java's standard Build, Test and Run put no archive on the class path, so a failure whose errors
// name a class one of them holds fails on every press whatever the code says; a failure that names
// none of their classes is the code's own. This is how the two are told apart. The archive's table of
// entries is read with libzip from the file's bytes, taken through checked access; nothing is
// unpacked, loaded or run. Blocking file access: call it on the task pool.
#pragma once
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/scan/project_scan.hpp"

namespace kovra::runtime {

// Most bytes of an archive that is read for its entries; a larger one is not looked into.
inline constexpr std::size_t kJarByteLimit = 64 * 1024 * 1024;

// An archive whose bytes are no zip archive libzip can read.
inline constexpr std::string_view kJarUnreadable = "อ่านรายการในไฟล์ .jar ไม่ได้ (ไม่ใช่ zip archive ที่ใช้ได้)";

// The paths of the .jar files (any case) the scan found, catalogued or not (an archive is no text), in
// byte order.
std::vector<std::string> jar_paths(const CatalogSnapshot& scan);

// The binary names of the classes an archive holds, in the order of its entries: "greet/Greeting.class"
// gives "greet.Greeting", and a nested class "greet/Greeting$Part.class" gives "greet.Greeting$Part".
// Entries that are no class of a package (folders, resources, anything under META-INF/, module-info and
// package-info) are left out. Fails with kJarUnreadable when the bytes are no zip archive.
std::expected<std::vector<std::string>, std::string> jar_class_names(std::string_view archive);

// The same for the project's archive at `path` (at most kJarByteLimit bytes), read through checked
// access; fails with the read's message or kJarUnreadable.
std::expected<std::vector<std::string>, std::string> read_jar_classes(const ProjectSpace& project,
                                                                      std::string_view path);

}  // namespace kovra::runtime
