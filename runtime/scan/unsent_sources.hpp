// Which of the files a scan left out are sources that a check of the project's code did not see.
// Real projects carry files that are no sources (images and fonts, compiled files such as .pyc,
// archives, lockfiles and other data, key and certificate files, generated reports such as
// coverage/, names that are not UTF-8): leaving them out misses nothing a syntax check reads. A link
// to a file inside the project is that file, which the scan looks at under its own path. What is
// left is a source file of a programming language the catalogue reads (Python, C++, Java,
// JavaScript, TypeScript, Rust, HTML, CSS) that could not be sent: a link that leads out of the
// project (or nowhere) or into a folder it leaves out, a file too large or not UTF-8 text, a name
// with characters a project cannot hold.
#pragma once
#include <vector>

#include "runtime/scan/project_scan.hpp"

namespace kovra::runtime {

// The entries of `snapshot.skipped` that are such unsent sources, in the same order. Reads only the
// metadata of the skipped entries (and where a link leads).
std::vector<FileStat> unsent_sources(const ProjectSpace& project, const CatalogSnapshot& snapshot);

}  // namespace kovra::runtime
