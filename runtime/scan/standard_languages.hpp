// Source units of JavaScript, Java, Python and C++: bounded tree-sitter parses, syntax-only checks,
// the cutting of a text into typed, named byte ranges, and the table that maps a file path to its
// source language.
#pragma once
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/scan/syntax_tree.hpp"

namespace kovra::runtime {

inline constexpr std::size_t kSourceUnitNameMaxBytes = 128;
inline constexpr std::size_t kLanguageExtensionMaxBytes = 15;

// One row of the source language table.
struct LanguageRow {
  std::string_view name;
  std::vector<std::string_view> aliases;
  std::vector<std::string_view> extensions;
  std::vector<std::string_view> unit_kinds;
  bool whole_file = false;  // the file is one unit (svg, project-text)
};

// The rows in lookup order.
const std::vector<LanguageRow>& source_languages();

// The source language of a path by its last component ("/" or "\" separated): five special names
// give project-text, otherwise the extension decides, ASCII case ignored. nullptr for none.
const LanguageRow* special_file_kind(std::string_view path);

// Bounded parses. Messages: "JavaScript source exceeds parser limit", "JavaScript parser
// unavailable", "JavaScript parsing deadline exceeded", "Invalid JavaScript syntax",
// "JavaScript syntax tree exceeds parser limit", "JSX is not supported in JavaScript files";
// and for "cpp", "java", "python": "Source exceeds parser limit", "Unsupported parser",
// "Language parser unavailable", "Parsing deadline exceeded", "Invalid <name> syntax",
// "Syntax tree exceeds parser limit".
std::expected<SyntaxTree, std::string> parse_javascript(std::string_view text);
std::expected<SyntaxTree, std::string> parse_standard_source(std::string_view language,
                                                             std::string_view text);

// Units; empty when the text does not parse.
std::vector<SourceUnit> language_units(std::string_view language, std::string_view text);

// The units, or the parse message, from one parse.
std::expected<std::vector<SourceUnit>, std::string> cut_javascript(std::string_view text);
std::expected<std::vector<SourceUnit>, std::string> cut_language(std::string_view language,
                                                                 std::string_view text);

// A Java identifier: a first character that is an ASCII letter, "$", "_" or Unicode Alphabetic, then
// any of those, ASCII digits or Unicode numbers (Nd, Nl, No). Keywords are not refused; invalid UTF-8
// is.
bool is_java_identifier(std::string_view text);

// The fully qualified names of the top-level classes, records and enums of one Java source file that
// declare "public static void main(String[] name)" (or "String..." or "java.lang.String"), in file
// order. Messages: the parse messages of parse_standard_source, and "Unsupported Java package
// identifier" when the package name is not dotted identifiers.
std::expected<std::vector<std::string>, std::string> java_main_classes(std::string_view text);

// The name a C++ declarator declares, following its "declarator" fields; empty when none.
std::string cpp_declarator_name(TSNode node, std::string_view text);

}  // namespace kovra::runtime
