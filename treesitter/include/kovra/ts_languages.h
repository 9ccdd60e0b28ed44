// Entry points of the grammars compiled into kovra_treesitter.
#pragma once
#include <tree_sitter/api.h>

#ifdef __cplusplus
extern "C" {
#endif
const TSLanguage* tree_sitter_cpp(void);
const TSLanguage* tree_sitter_java(void);
const TSLanguage* tree_sitter_javascript(void);
const TSLanguage* tree_sitter_python(void);
const TSLanguage* tree_sitter_typescript(void);
// Separate from the TypeScript grammar because with JSX enabled `<T>x` reads as the start of a
// tag, not a type assertion.
const TSLanguage* tree_sitter_tsx(void);
const TSLanguage* tree_sitter_rust(void);
#ifdef __cplusplus
}
#endif
