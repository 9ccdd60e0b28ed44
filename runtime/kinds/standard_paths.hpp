// Text rules on the project-relative paths ("/" separated) of a standard C++, Java or Python project:
// which language a file is, whether it is a test, whether a path may be used as a source at all, and
// whether a text names a Java class. They never touch the disk, so the facts, the project check and the
// native plans can all apply them to the same path texts and agree.
#pragma once
#include <cstddef>
#include <optional>
#include <string_view>

namespace kovra::runtime {

inline constexpr std::size_t kSafeSourcePathMaxBytes = 240;

// "cpp", "java" or "python" by the text after the last "." of the whole path (ASCII case ignored), or
// nullopt. A path without any "." is looked up whole, so a top-level file named "py" is Python.
std::optional<std::string_view> language_for_path(std::string_view path);

// A path under the top-level "tests/" folder, or a file named "test_*", "*Test.java" or "Test*.java".
// Case-sensitive.
bool is_test_path(std::string_view path);

// A path a standard project may use as a source: 1 to 240 bytes, no NUL, ":" or "\", no empty, "."
// or ".." part, no part beginning with "-" or "@", no "node_modules" or "target" part. Anything else
// could climb out of the project, name a drive, read as an option to a tool, or point into the
// dependency or build output folders.
bool is_safe_source_path(std::string_view path);

// Dot-separated Java identifiers (Unicode letters and digits, "$" and "_"), e.g. "com.example.App".
bool is_java_class_name(std::string_view text);

}  // namespace kovra::runtime
