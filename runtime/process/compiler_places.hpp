// The places of the file system a C++ compiler's preprocessor reads to start and to run: the folders
// of its program (and of the interpreter that runs it, where it is a script) and of the program it
// runs to preprocess (g++'s cc1plus; clang++ does it in its own process), the folders of the shared
// libraries each of them loads, and the dynamic loader's cache, which says where those lie. Folders
// rather than files, because a compiler opens more of its own than one look at it shows (a specs
// file beside cc1plus, a library it loads later), and nothing in them is a user's. No header folder:
// the reading preprocesses with -nostdinc and without its inclusions
// (runtime/process/preprocessed_mains.hpp), so it needs none.
//
// Found by asking: the compiler where its preprocessor lies (-print-prog-name=cc1plus), and the
// dynamic loader each program names (its ELF interpreter) which libraries it loads (--list), with
// the environment the preprocessor runs with, so that both find what the preprocessor will find.
// Every place is its canonical path: a library reached through a link lies where the link leads.
#pragma once
#include <chrono>
#include <string>
#include <vector>

namespace kovra::runtime {

// The places of the compiler at `program` (canonical), started as `name` (argv[0], empty for its
// path), as `environment` shows them, asked until `deadline`. Its own folder at least; what could not
// be found (a loader that does not answer in time, a program a script starts by a name of its own)
// is missing, so that the preprocessor then fails and the source is read as it stands.
std::vector<std::string> compiler_places(const std::string& program, const std::string& name,
                                         const std::vector<std::string>& environment,
                                         std::chrono::steady_clock::time_point deadline);

}  // namespace kovra::runtime
