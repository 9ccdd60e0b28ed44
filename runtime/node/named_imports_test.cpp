/*
 * Exercises the collection of named imports and the resolution of relative specifiers on texts and
 * path lists held in memory. The collection tests go through imports_of, which wraps a text and a
 * path as a source file; the resolution test is a table of importer, specifier, known paths and
 * expected result.
 */
#include "runtime/node/named_imports.hpp"

#include <gtest/gtest.h>

namespace kovra::runtime {
namespace {

// The path decides the grammar: the default ends in ".ts", and a test that needs JSX passes a
// ".tsx" path.
std::vector<NamedImport> imports_of(std::string text, std::string path = "src/main.ts") {
  return collect_named_imports(ReviewSourceFile{std::move(path), std::move(text), ""});
}

TEST(NamedImports, NamedSpecifiersLastToFirstWithTheirAliases) {
  EXPECT_EQ(imports_of("import { a, b as c } from './util';\n"),
            (std::vector<NamedImport>{{"./util", "b", "c"}, {"./util", "a", "a"}}));
  EXPECT_EQ(imports_of("import type { T } from \"./types\";\nimport { V } from './v';\n"),
            (std::vector<NamedImport>{{"./types", "T", "T"}, {"./v", "V", "V"}}));
  // The JSX element parses under the TSX grammar; a syntax error would have left the list empty.
  EXPECT_EQ(imports_of("import { X } from './x';\nconst el = <div/>;\n", "src/App.tsx"),
            (std::vector<NamedImport>{{"./x", "X", "X"}}));
}

TEST(NamedImports, WhatIsNotCollected) {
  // The first three forms contain no named specifier, and the fourth is an export statement. The
  // last text shows that one syntax error drops the valid import before it as well.
  const char* cases[] = {
      "import d from './d';",
      "import * as ns from './ns';",
      "import './side-effect';",
      "export { a } from './a';",
      "import { a } from './a\\\\b';",
      "import { a } from './a';\nconst = ;",  // does not parse
  };
  for (const char* text : cases) EXPECT_TRUE(imports_of(text).empty()) << text;
}

TEST(NamedImports, StatementAndRecordLimits) {
  std::string many_statements;
  for (int i = 0; i < 33; ++i) many_statements += "import { n" + std::to_string(i) + " } from './m';\n";
  const auto first = imports_of(many_statements);
  ASSERT_EQ(first.size(), 32u);
  // Statements n0 to n31 fill the limit of 32, so n32, the last one written, is not read.
  EXPECT_EQ(first.back().imported, "n31");

  // All 70 names sit in one statement, so the limit on records is what cuts the list here, not the
  // one on statements.
  std::string many_names = "import { ";
  for (int i = 0; i < 70; ++i) many_names += "x" + std::to_string(i) + ", ";
  many_names += "} from './m';\n";
  EXPECT_EQ(imports_of(many_names).size(), 64u);
}

TEST(RelativeImports, ResolveToExactlyOneKnownPath) {
  struct Case {
    const char* importer;
    const char* specifier;
    std::vector<std::string> known;
    std::optional<std::string> resolved;
  };
  const std::vector<std::string> math = {"src/lib/math.ts"};
  // The second case fails because two candidates are known. In "./widget.tsx" the written ending
  // counts, so "widget.tsx.ts" is no rival. For "./" the part after the slash is empty, which is
  // refused before any candidate is formed.
  const Case cases[] = {
      {"src/app/main.ts", "../lib/math", math, "src/lib/math.ts"},
      {"src/app/main.ts", "../lib/math", {"src/lib/math.ts", "src/lib/math.tsx"}, std::nullopt},
      {"src/app/main.ts", "../lib/math", {"src/lib/math/index.tsx"}, "src/lib/math/index.tsx"},
      {"main.ts", "./", {"index.ts", ".ts"}, std::nullopt},
      {"main.ts", "./a//b", {"a/b.ts"}, std::nullopt},
      {"main.ts", "../x", {"x.ts"}, std::nullopt},
      {"main.ts", "./widget.tsx", {"widget.tsx", "widget.tsx.ts"}, "widget.tsx"},
      {"main.ts", "./widget.js", {"widget.ts", "widget.js"}, std::nullopt},
      {"main.ts", "./.hidden/x", {".hidden/x.ts"}, std::nullopt},
      {"main.ts", "./x?raw", {"x.ts"}, std::nullopt},
      {"main.ts", "lodash", {"lodash.ts"}, std::nullopt},
      {"src/a.ts", "./b", {"src/b.ts"}, "src/b.ts"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_relative_import(c.importer, c.specifier, c.known), c.resolved)
        << c.importer << " " << c.specifier;
  }
}

}  // namespace
}  // namespace kovra::runtime
