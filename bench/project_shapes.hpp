// Projects shaped like real ones, for the benchmarks of the check before a step starts (which walks a
// project's whole tree, follows its links and judges where they lead): the same trees on every run,
// made from a fixed seed, in a scratch folder of the user's cache (never below the system's temporary
// folder, which every step refuses, so a check there would stop before walking anything):
//   * an npm install of 1,000 packages as npm lays it out: about 14 files a package in a few folders
//     (package.json, README.md, LICENSE, index.js, lib/, dist/, bin/ for some), a tenth of them under
//     @scopes, some with a node_modules of their own (another version of a dependency), a .bin of 300
//     links into the packages' programs, package-lock.json and node_modules/.package-lock.json;
//   * the same packages installed by pnpm in a workspace of three members: every package's files are
//     hard links into a content store outside the project (as pnpm links them from its store in the
//     user's data folder), each package in node_modules/.pnpm/<name>@<version>/node_modules/<name>
//     with links to its dependencies beside it, a hoisting link to every package in
//     .pnpm/node_modules, the root's links and .bin scripts, and each member's own node_modules of
//     links into the store, to the other members, and its own .bin;
//   * a C++ project of 20,000 files in 2,000 folders: sources and headers in src/ and tests/, ten
//     vendored libraries in vendor/, a build/ tree of object and dependency files, and a .git; what the
//     Project Space lists (src/, tests/ and the root's files) stays within its bounds, so the same
//     project opens in the window.
// Each maker returns what it made, counted, so a benchmark prints the shape it measured.
#pragma once
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kovra::bench {

namespace shapes_fs = std::filesystem;

// What a maker made.
struct TreeCount {
  long files = 0;
  long folders = 0;
  long links = 0;
  long hard_linked = 0;  // files whose bytes lie in a store outside the project

  std::string text() const {
    std::string out = std::to_string(files) + " files, " + std::to_string(folders) + " folders, " +
                      std::to_string(links) + " links";
    if (hard_linked > 0) out += " (" + std::to_string(hard_linked) + " files hard-linked from the store)";
    return out;
  }
};

// A folder of the benchmark's own in the user's cache folder ($XDG_CACHE_HOME, else ~/.cache), named
// after `what`; empty when it cannot be made. The caller removes it.
inline shapes_fs::path scratch_folder(const std::string& what) {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  const shapes_fs::path base = cache != nullptr && cache[0] == '/' ? shapes_fs::path(cache)
                               : home != nullptr && home[0] == '/' ? shapes_fs::path(home) / ".cache"
                                                                   : shapes_fs::current_path();
  std::error_code error;
  shapes_fs::create_directories(base, error);
  std::string pattern = (base / ("kovra-bench-" + what + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

// The same numbers on every run (splitmix64).
class Seeded {
 public:
  explicit Seeded(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // A number in [low, high].
  int between(int low, int high) {
    return low + static_cast<int>(next() % static_cast<std::uint64_t>(high - low + 1));
  }
  bool one_in(int n) { return next() % static_cast<std::uint64_t>(n) == 0; }

 private:
  std::uint64_t state_;
};

// Text of about `bytes` bytes that reads like a source file and differs with `seed`.
inline std::string filler(std::string_view head, std::size_t bytes, std::uint64_t seed) {
  static constexpr std::string_view kWords[] = {"value",   "options",  "result", "index",  "buffer", "return",
                                                "const",   "function", "module", "export", "length", "state",
                                                "handler", "config",   "stream", "parse",  "token",  "node"};
  std::string out(head);
  out += '\n';
  Seeded words(seed);
  std::size_t column = 0;
  while (out.size() < bytes) {
    const std::string_view word = kWords[words.next() % std::size(kWords)];
    out += word;
    column += word.size() + 1;
    if (column > 70) {
      out += ";\n";
      column = 0;
    } else {
      out += ' ';
    }
  }
  out += '\n';
  return out;
}

// Writes a whole file (the folder above must exist); false when it could not.
inline bool put_file(const shapes_fs::path& file, std::string_view text, bool program = false) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, program ? 0755 : 0644);
  if (fd < 0) return false;
  const bool whole = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && whole;
}

// Makes trees and counts what it made; the first failure is kept and every later step is skipped.
class TreeMaker {
 public:
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const TreeCount& count() const { return count_; }

  // The tree's root: the folders above it are made without being counted.
  void root(const shapes_fs::path& at) {
    std::error_code error;
    shapes_fs::create_directories(at.parent_path(), error);
    folder(at);
  }
  void folder(const shapes_fs::path& at) {
    if (!ok()) return;
    std::error_code error;
    // create_directories counts only the last folder it makes; count each one on the way.
    shapes_fs::path missing = at;
    long made = 0;
    while (!missing.empty() && !shapes_fs::exists(missing, error)) {
      ++made;
      missing = missing.parent_path();
    }
    shapes_fs::create_directories(at, error);
    if (error) fail("cannot make " + at.string() + ": " + error.message());
    count_.folders += made;
  }
  void file(const shapes_fs::path& at, std::string_view text, bool program = false) {
    if (!ok()) return;
    if (!put_file(at, text, program)) fail("cannot write " + at.string());
    ++count_.files;
  }
  void link(const std::string& text, const shapes_fs::path& at) {
    if (!ok()) return;
    if (::symlink(text.c_str(), at.c_str()) != 0) fail("cannot link " + at.string());
    ++count_.links;
  }
  void hard_link(const shapes_fs::path& from, const shapes_fs::path& at) {
    if (!ok()) return;
    if (::link(from.c_str(), at.c_str()) != 0) fail("cannot hard-link " + at.string());
    ++count_.files;
    ++count_.hard_linked;
  }
  void fail(std::string why) {
    if (ok()) error_ = std::move(why);
  }

 private:
  TreeCount count_;
  std::string error_;
};

// ---- the packages of a Node install ----

struct PackageFile {
  std::string path;  // within the package
  std::string text;
  bool program = false;
};

struct Package {
  std::string name;  // "name" or "@scope/name"
  std::string version;
  std::vector<int> dependencies;
  std::string program;  // the name of its program in .bin, or empty
  std::vector<PackageFile> files;

  bool scoped() const { return name.starts_with('@'); }
  // As pnpm writes it in a folder's name: "@scope+name".
  std::string flat_name() const {
    std::string out = name;
    if (auto slash = out.find('/'); slash != std::string::npos) out[slash] = '+';
    return out;
  }
};

inline constexpr int kInstallPackages = 1000;
inline constexpr int kInstallPrograms = 300;

// The three licence texts most packages carry, word for word: pnpm's store holds each once.
inline std::string licence_text(int which) {
  static constexpr std::string_view kNames[] = {"MIT License", "ISC License", "BSD 2-Clause License"};
  return filler(std::string(kNames[which % 3]) + "\n\nCopyright (c) the authors", 1080,
                static_cast<std::uint64_t>(which % 3));
}

inline std::string package_json(const Package& p, const std::vector<Package>& all) {
  std::string out =
      "{\n  \"name\": \"" + p.name + "\",\n  \"version\": \"" + p.version +
      "\",\n  \"description\": \"A package of the benchmark's install\",\n  \"main\": \"index.js\",\n"
      "  \"license\": \"MIT\",\n  \"repository\": \"github:bench/" +
      p.flat_name() + "\",\n";
  if (!p.program.empty()) out += "  \"bin\": { \"" + p.program + "\": \"bin/cli.js\" },\n";
  out += "  \"dependencies\": {";
  for (std::size_t i = 0; i < p.dependencies.size(); ++i) {
    const Package& d = all[static_cast<std::size_t>(p.dependencies[i])];
    out += (i == 0 ? "\n    \"" : ",\n    \"") + d.name + "\": \"^" + d.version + "\"";
  }
  out += "\n  }\n}\n";
  return out;
}

// 1,000 packages with about 14 files each, their dependencies and programs, the same on every run.
inline std::vector<Package> install_packages() {
  static constexpr std::string_view kStems[] = {"ansi",      "chalk",  "debug",  "glob",    "minimatch",
                                                "semver",    "yargs",  "acorn",  "esbuild", "postcss",
                                                "picomatch", "braces", "colors", "mime",    "ws",
                                                "uuid",      "lodash", "rimraf", "tslib",   "inherits"};
  Seeded seeded(20240611);
  std::vector<Package> packages(kInstallPackages);
  for (int n = 0; n < kInstallPackages; ++n) {
    Package& p = packages[static_cast<std::size_t>(n)];
    const std::string stem = std::string(kStems[static_cast<std::size_t>(n) % std::size(kStems)]);
    p.name = n % 10 == 3 ? "@scope" + std::to_string(n % 7) + "/" + stem + "-" + std::to_string(n)
                         : stem + "-" + std::to_string(n);
    p.version = std::to_string(seeded.between(0, 9)) + "." + std::to_string(seeded.between(0, 30)) + "." +
                std::to_string(seeded.between(0, 12));
    if (n < kInstallPrograms) p.program = stem + "-cli-" + std::to_string(n);
  }
  for (int n = 0; n < kInstallPackages; ++n) {
    Package& p = packages[static_cast<std::size_t>(n)];
    const int count = seeded.between(0, 5);
    for (int i = 0; i < count; ++i) {
      const int d = static_cast<int>(seeded.next() % kInstallPackages);
      if (d != n && std::find(p.dependencies.begin(), p.dependencies.end(), d) == p.dependencies.end())
        p.dependencies.push_back(d);
    }
    const std::uint64_t seed = static_cast<std::uint64_t>(n) * 131;
    p.files.push_back({"package.json", package_json(p, packages)});
    p.files.push_back(
        {"README.md", filler("# " + p.name, static_cast<std::size_t>(seeded.between(600, 6000)), seed + 1)});
    p.files.push_back({"LICENSE", licence_text(n)});
    p.files.push_back(
        {"index.js", filler("'use strict';\nmodule.exports = require('./lib');", 300, seed + 2)});
    if (seeded.one_in(3)) p.files.push_back({"CHANGELOG.md", filler("# Changes", 2500, seed + 3)});
    const int lib = seeded.between(3, 8);
    for (int i = 0; i < lib; ++i) {
      p.files.push_back({"lib/" + std::string(i == 0 ? "index" : "part" + std::to_string(i)) + ".js",
                         filler("'use strict';", static_cast<std::size_t>(seeded.between(400, 4000)),
                                seed + 10 + static_cast<std::uint64_t>(i))});
    }
    if (seeded.one_in(3)) {
      for (int i = 0; i < 3; ++i)
        p.files.push_back({"lib/internal/helper" + std::to_string(i) + ".js",
                           filler("'use strict';", 900, seed + 20 + static_cast<std::uint64_t>(i))});
    }
    const int dist = seeded.between(1, 5);
    static constexpr std::string_view kDist[] = {"dist/index.js", "dist/index.mjs", "dist/index.d.ts",
                                                 "dist/index.js.map", "dist/index.min.js"};
    for (int i = 0; i < dist; ++i)
      p.files.push_back(
          {std::string(kDist[i]), filler("/* built */", static_cast<std::size_t>(seeded.between(500, 8000)),
                                         seed + 30 + static_cast<std::uint64_t>(i))});
    if (seeded.one_in(4)) p.files.push_back({"index.d.ts", filler("export {};", 700, seed + 40)});
    if (!p.program.empty())
      p.files.push_back({"bin/cli.js", filler("#!/usr/bin/env node\n'use strict';", 600, seed + 50), true});
  }
  return packages;
}

// The relative way up from a folder `depth` folders below another ("../../").
inline std::string up(int depth) {
  std::string out;
  for (int i = 0; i < depth; ++i) out += "../";
  return out;
}

// The lock file of an install: one entry a package, as npm and pnpm write them (about 300 bytes each).
inline std::string lock_file(const std::vector<Package>& packages, bool pnpm) {
  std::string out = pnpm ? "lockfileVersion: '9.0'\n\npackages:\n"
                         : "{\n  \"name\": \"app\",\n  \"lockfileVersion\": 3,\n  \"packages\": {\n";
  for (std::size_t i = 0; i < packages.size(); ++i) {
    const Package& p = packages[i];
    const std::string integrity = "sha512-" + filler("", 88, i).substr(1, 86);
    if (pnpm) {
      out += "\n  " + p.name + "@" + p.version + ":\n    resolution: {integrity: " + integrity + "}\n";
      if (!p.program.empty()) out += "    hasBin: true\n";
    } else {
      out += "    \"node_modules/" + p.name + "\": {\n      \"version\": \"" + p.version +
             "\",\n      \"resolved\": \"https://registry.npmjs.org/" + p.name + "/-/" + p.version +
             ".tgz\",\n      \"integrity\": \"" + integrity + "\"\n    }" +
             (i + 1 < packages.size() ? ",\n" : "\n");
    }
  }
  if (!pnpm) out += "  }\n}\n";
  return out;
}

// The project's own files: its package.json and a script that does nothing (the program the
// benchmarks start).
inline void project_files(TreeMaker& make, const shapes_fs::path& root) {
  make.root(root);
  make.file(root / "package.json",
            "{\n  \"name\": \"app\",\n  \"version\": \"1.0.0\",\n  \"private\": true\n}\n");
  make.file(root / "index.js", "\n");
  make.file(root / "README.md", filler("# app", 1200, 7));
}

// npm's layout at `root` (made): node_modules holds every package, some with a node_modules of their own.
inline TreeCount make_npm_install(const shapes_fs::path& root, std::string* error) {
  const std::vector<Package> packages = install_packages();
  TreeMaker make;
  project_files(make, root);
  const shapes_fs::path modules = root / "node_modules";
  make.folder(modules / ".bin");
  const std::string lock = lock_file(packages, false);
  make.file(root / "package-lock.json", lock);
  make.file(modules / ".package-lock.json", lock);
  Seeded nested(77);
  for (std::size_t n = 0; n < packages.size() && make.ok(); ++n) {
    const Package& p = packages[n];
    const shapes_fs::path at = modules / p.name;
    for (const PackageFile& f : p.files) {
      make.folder((at / f.path).parent_path());
      make.file(at / f.path, f.text, f.program);
    }
    if (!p.program.empty()) make.link("../" + p.name + "/bin/cli.js", modules / ".bin" / p.program);
    // One package in twenty needs another version of a dependency than the one hoisted: npm puts it
    // in the package's own node_modules.
    if (nested.one_in(20) && !p.dependencies.empty()) {
      const Package& d = packages[static_cast<std::size_t>(p.dependencies.front())];
      for (const PackageFile& f : d.files) {
        if (f.program) continue;
        make.folder((at / "node_modules" / d.name / f.path).parent_path());
        make.file(at / "node_modules" / d.name / f.path, f.text);
      }
    }
  }
  if (!make.ok() && error != nullptr) *error = make.error();
  return make.count();
}

// pnpm's store: each content once, by its digest, as ~/.local/share/pnpm/store/v3/files holds it.
class ContentStore {
 public:
  ContentStore(TreeMaker& make, shapes_fs::path folder) : make_(make), folder_(std::move(folder)) {}

  // The stored file with these bytes, written when it is new.
  shapes_fs::path put(std::string_view text, bool program) {
    std::uint64_t a = 1469598103934665603ULL, b = 0x84222325cbf29ce4ULL;
    for (unsigned char c : text) {
      a = (a ^ c) * 1099511628211ULL;
      b = (b ^ c) * 0x100000001b3ULL + 0x9e37;
    }
    char digest[33];
    std::snprintf(digest, sizeof digest, "%016llx%016llx", static_cast<unsigned long long>(a),
                  static_cast<unsigned long long>(b));
    const std::string name = std::string(digest + 2) + (program ? "-exec" : "");
    const shapes_fs::path bucket = folder_ / "v3" / "files" / std::string(digest, 2);
    const shapes_fs::path file = bucket / name;
    if (auto [at, added] = stored_.emplace(file.native(), true); added) {
      std::error_code error;
      shapes_fs::create_directories(bucket, error);
      if (!put_file(file, text, program)) make_.fail("cannot write the store's " + file.string());
    }
    return file;
  }

 private:
  TreeMaker& make_;
  shapes_fs::path folder_;
  std::map<std::string, bool> stored_;
};

inline constexpr int kWorkspaceMembers = 3;
inline constexpr int kRootDependencies = 40;
inline constexpr int kMemberDependencies = 100;

// The path of package `p`'s folder in pnpm's virtual store, relative to node_modules/.pnpm.
inline std::string pnpm_home(const Package& p) {
  return p.flat_name() + "@" + p.version + "/node_modules/" + p.name;
}

// A .bin script as pnpm writes it for a program of a dependency.
inline std::string pnpm_bin_script(const Package& p) {
  return "#!/bin/sh\nbasedir=$(dirname \"$(echo \"$0\" | sed -e 's,\\\\,/,g')\")\n"
         "if [ -z \"$NODE_PATH\" ]; then\n  export NODE_PATH=\"" +
         p.name +
         "/node_modules\"\nfi\nif [ -x \"$basedir/node\" ]; then\n  exec \"$basedir/node\" \"$basedir/../" +
         p.name + "/bin/cli.js\" \"$@\"\nelse\n  exec node \"$basedir/../" + p.name +
         "/bin/cli.js\" \"$@\"\nfi\n";
}

// pnpm's layout at `root` (made) with three workspace members, its store at `store` (outside the
// project).
inline TreeCount make_pnpm_workspace(const shapes_fs::path& root, const shapes_fs::path& store,
                                     std::string* error) {
  const std::vector<Package> packages = install_packages();
  TreeMaker make;
  ContentStore contents(make, store);
  project_files(make, root);
  make.file(root / "pnpm-workspace.yaml", "packages:\n  - 'packages/*'\n");
  make.file(root / "pnpm-lock.yaml", lock_file(packages, true));
  const shapes_fs::path modules = root / "node_modules";
  const shapes_fs::path virtual_store = modules / ".pnpm";
  make.folder(virtual_store / "node_modules");
  make.folder(modules / ".bin");
  make.file(modules / ".modules.yaml",
            "layoutVersion: 5\nnodeLinker: isolated\npackageManager: pnpm@9.1.0\nstoreDir: " +
                store.string() + "\nvirtualStoreDir: .pnpm\n");
  make.file(virtual_store / "lock.yaml", lock_file(packages, true));
  for (const Package& p : packages) {
    if (!make.ok()) break;
    const shapes_fs::path home = virtual_store / pnpm_home(p);
    for (const PackageFile& f : p.files) {
      make.folder((home / f.path).parent_path());
      make.hard_link(contents.put(f.text, f.program), home / f.path);
    }
    // Its dependencies beside it, in the node_modules that holds it.
    const shapes_fs::path beside = virtual_store / (p.flat_name() + "@" + p.version) / "node_modules";
    bool programs_below = false;
    for (int d : p.dependencies) {
      const Package& dependency = packages[static_cast<std::size_t>(d)];
      if (dependency.scoped()) make.folder((beside / dependency.name).parent_path());
      make.link(up(dependency.scoped() ? 3 : 2) + pnpm_home(dependency), beside / dependency.name);
      programs_below = programs_below || !dependency.program.empty();
    }
    // The programs of its dependencies, in a .bin of its own.
    if (programs_below) {
      make.folder(home / "node_modules" / ".bin");
      for (int d : p.dependencies) {
        const Package& dependency = packages[static_cast<std::size_t>(d)];
        if (!dependency.program.empty())
          make.file(home / "node_modules" / ".bin" / dependency.program, pnpm_bin_script(dependency), true);
      }
    }
    // Hoisted: every package reachable from .pnpm/node_modules.
    if (p.scoped()) make.folder((virtual_store / "node_modules" / p.name).parent_path());
    make.link(up(p.scoped() ? 2 : 1) + pnpm_home(p), virtual_store / "node_modules" / p.name);
  }
  // The root's own dependencies and their programs.
  const auto depend_on = [&](const shapes_fs::path& folder_modules, const std::string& to_store, int first,
                             int count) {
    make.folder(folder_modules / ".bin");
    for (int i = 0; i < count; ++i) {
      const Package& p = packages[static_cast<std::size_t>((first + i * 7) % kInstallPackages)];
      if (p.scoped()) make.folder((folder_modules / p.name).parent_path());
      make.link(up(p.scoped() ? 1 : 0) + to_store + pnpm_home(p), folder_modules / p.name);
      if (!p.program.empty()) make.file(folder_modules / ".bin" / p.program, pnpm_bin_script(p), true);
    }
  };
  depend_on(modules, ".pnpm/", 0, kRootDependencies);
  for (int member = 0; member < kWorkspaceMembers; ++member) {
    const std::string name(1, static_cast<char>('a' + member));
    const shapes_fs::path folder = root / "packages" / name;
    make.folder(folder / "src");
    make.file(folder / "package.json",
              "{\n  \"name\": \"@app/" + name + "\",\n  \"version\": \"1.0.0\"\n}\n");
    make.file(folder / "tsconfig.json", "{ \"extends\": \"../../tsconfig.json\" }\n");
    make.file(folder / "src" / "index.ts", filler("export {};", 1500, static_cast<std::uint64_t>(member)));
    depend_on(folder / "node_modules", "../../../node_modules/.pnpm/", 11 + member * 97, kMemberDependencies);
    // The other members, linked as workspace dependencies.
    make.folder(folder / "node_modules" / "@app");
    for (int other = 0; other < kWorkspaceMembers; ++other) {
      if (other == member) continue;
      const std::string other_name(1, static_cast<char>('a' + other));
      make.link("../../../" + other_name, folder / "node_modules" / "@app" / other_name);
    }
  }
  if (!make.ok() && error != nullptr) *error = make.error();
  return make.count();
}

// ---- a C++ project ----

inline constexpr int kSourceModules = 120;  // in src/, each of 10 files
inline constexpr int kTestFolders = 30;     // in tests/, each of 10 files
inline constexpr int kVendoredLibraries = 10;
inline constexpr int kVendoredFolders = 100;  // per library, each of 10 files
inline constexpr int kBuildFolders = 706;     // in build/, each of 12 files

// A C++ project of 20,000 files in 2,000 folders at `root` (made). Its sources and tests (1,500 files)
// are what the Project Space lists; vendor/, build/ and .git are left out of that listing but walked
// by the check like everything else in the tree.
inline TreeCount make_cpp_project(const shapes_fs::path& root, std::string* error) {
  TreeMaker make;
  Seeded seeded(1999);
  make.root(root);
  make.file(root / "CMakeLists.txt",
            filler("cmake_minimum_required(VERSION 3.25)\nproject(app CXX)", 2400, 1));
  make.file(root / "README.md", filler("# app", 3000, 2));
  make.file(root / "LICENSE", licence_text(0));
  make.file(root / ".clang-format", "BasedOnStyle: Google\nColumnLimit: 110\n");
  make.file(root / ".gitignore", "/build/\n");
  // A clone's .git: its settings, hooks, a packed history.
  const shapes_fs::path git = root / ".git";
  for (const char* folder :
       {"hooks", "info", "logs/refs/heads", "objects/pack", "objects/info", "refs/heads", "refs/tags"})
    make.folder(git / folder);
  make.file(git / "HEAD", "ref: refs/heads/main\n");
  make.file(git / "config", "[core]\n\trepositoryformatversion = 0\n\tbare = false\n");
  make.file(git / "description", "Unnamed repository\n");
  make.file(git / "packed-refs", "# pack-refs with: peeled fully-peeled sorted\n");
  make.file(git / "refs/heads/main", "4b825dc642cb6eb9a060e54bf8d69288fbee4904\n");
  make.file(git / "logs/HEAD", filler("clone", 200, 3));
  make.file(git / "logs/refs/heads/main", filler("clone", 200, 4));
  make.file(git / "info/exclude", "# git ls-files --others --exclude-from=.git/info/exclude\n");
  make.file(git / "index", std::string(64 * 1024, '\0'));
  make.file(git / "objects/pack/pack-1.pack", std::string(256 * 1024, '\1'));
  make.file(git / "objects/pack/pack-1.idx", std::string(32 * 1024, '\2'));
  for (const char* hook : {"applypatch-msg", "commit-msg", "post-update", "pre-applypatch", "pre-commit",
                           "pre-merge-commit", "pre-push", "pre-rebase", "pre-receive", "prepare-commit-msg",
                           "push-to-checkout", "update", "fsmonitor-watchman"})
    make.file(git / "hooks" / (std::string(hook) + ".sample"), filler("#!/bin/sh", 900, 5), true);
  // Sources: src/<area>/<module>/ with five sources and five headers each.
  static constexpr std::string_view kAreas[] = {"core",  "net",  "io",   "ui",    "storage",  "render",
                                                "audio", "text", "math", "tools", "platform", "script"};
  const auto sources = [&](const shapes_fs::path& folder, const std::string& stem, int count,
                           std::uint64_t seed) {
    make.folder(folder);
    for (int i = 0; i < count / 2; ++i) {
      const std::string name = stem + "_" + std::to_string(i);
      make.file(folder / (name + ".hpp"),
                filler("#pragma once\nnamespace app {", static_cast<std::size_t>(seeded.between(300, 2500)),
                       seed + static_cast<std::uint64_t>(i) * 2));
      make.file(folder / (name + ".cpp"), filler("#include \"" + name + ".hpp\"\nnamespace app {",
                                                 static_cast<std::size_t>(seeded.between(800, 6000)),
                                                 seed + static_cast<std::uint64_t>(i) * 2 + 1));
    }
  };
  for (int m = 0; m < kSourceModules; ++m) {
    const std::string area(kAreas[static_cast<std::size_t>(m) % std::size(kAreas)]);
    sources(root / "src" / area / ("module" + std::to_string(m)), "part" + std::to_string(m), 10,
            1000 + static_cast<std::uint64_t>(m) * 16);
  }
  for (int t = 0; t < kTestFolders; ++t)
    sources(root / "tests" / ("suite" + std::to_string(t)), "test" + std::to_string(t), 10,
            5000 + static_cast<std::uint64_t>(t) * 16);
  // Vendored libraries: include/ and src/ trees of headers and sources.
  for (int lib = 0; lib < kVendoredLibraries && make.ok(); ++lib) {
    const shapes_fs::path base = root / "vendor" / ("library" + std::to_string(lib));
    for (int f = 0; f < kVendoredFolders; ++f) {
      const shapes_fs::path folder =
          f < 40 ? base / "include" / ("detail" + std::to_string(f))
                 : base / "src" / ("unit" + std::to_string(f / 10)) / ("part" + std::to_string(f));
      sources(folder, "v" + std::to_string(f), 10,
              9000 + static_cast<std::uint64_t>(lib * kVendoredFolders + f) * 16);
    }
  }
  // The build tree: an object and a dependency file for each source of a target's folder.
  for (int b = 0; b < kBuildFolders && make.ok(); ++b) {
    const shapes_fs::path folder = root / "build" / "CMakeFiles" /
                                   ("target" + std::to_string(b / 60) + ".dir") /
                                   ("folder" + std::to_string(b));
    make.folder(folder);
    for (int i = 0; i < 6; ++i) {
      const std::string name = "unit" + std::to_string(i) + ".cpp";
      std::string object(static_cast<std::size_t>(seeded.between(1500, 9000)), '\0');
      object.replace(0, 4,
                     "\x7f"
                     "ELF");
      make.file(folder / (name + ".o"), object);
      make.file(folder / (name + ".o.d"),
                filler(name + ".o: \\", 1200, static_cast<std::uint64_t>(b * 6 + i)));
    }
  }
  if (!make.ok() && error != nullptr) *error = make.error();
  return make.count();
}

}  // namespace kovra::bench
