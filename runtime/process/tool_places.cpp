#include "runtime/process/tool_places.hpp"

#include <sys/stat.h>

#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace kovra::runtime::process {
namespace {

namespace fs = std::filesystem;
namespace folders = platform::folders;

using Found = std::optional<SurroundingsFinding>;

enum class Below { kHome, kConfigHome, kCargoHome, kRustupHome };

// How the tools read a place: its files as settings (only regular files and links to them count), its
// entries as programs (every entry but its sub-folders), its whole tree as modules, or, for a folder
// of installed toolchains, each toolchain's programs and libraries as modules.
enum class ReadAs { kSettings, kPrograms, kModules, kToolchains };

struct ToolPlace {
  std::string_view tools;  // who reads it, for the reader of this table
  Below below;
  std::string_view where;  // below that home; empty: the home itself
  ReadAs how;
  ToolReading reading;
};

// What the tools of each kind read on their own below the home folder, the config folder and the
// toolchain homes when a step runs, as their own documentation on a Debian machine says (man pages,
// --help, the installed packages' docs). A step's programs get no XDG_* variable, so the config folder
// is ~/.config unless the block were to name another.
constexpr ToolPlace kToolPlaces[] = {
    // npm's .npmrc (its script-shell runs every script), yarn's .yarnrc and .yarnrc.yml, and
    // whatever else the home folder holds: cargo reads a .cargo there too when the project lies
    // below it (one of the folders above, judged with them).
    {"npm, pnpm, yarn", Below::kHome, "", ReadAs::kSettings, ToolReading::kHomeSettings},
    // pnpm's settings of the user, $XDG_CONFIG_HOME/pnpm/rc.
    {"pnpm", Below::kConfigHome, "pnpm", ReadAs::kSettings, ToolReading::kPnpmSettings},
    // git's settings of the user beside ~/.gitconfig (a home file, above): $XDG_CONFIG_HOME/git's
    // config (core.fsmonitor, core.hooksPath, an alias or a filter names a program git runs),
    // attributes and ignore. npm, pnpm and cargo run git for git dependencies, and build scripts do.
    {"git", Below::kConfigHome, "git", ReadAs::kSettings, ToolReading::kGitSettings},
    // Node's global folders, searched for a module after every node_modules.
    {"node", Below::kHome, ".node_modules", ReadAs::kModules, ToolReading::kNodeModules},
    {"node", Below::kHome, ".node_libraries", ReadAs::kModules, ToolReading::kNodeModules},
    // The user's site packages (~/.local/lib/pythonX.Y/site-packages, with npm's global packages when
    // its prefix is ~/.local): a Run of a standard Python project imports them and runs their .pth
    // files. Its Build and Test, and the making and filling of a project's venv, run isolated (-I,
    // and pip --isolated with PIP_CONFIG_FILE=/dev/null), so neither the site packages nor pip's
    // pip.conf (~/.config/pip, ~/.pip) take part there.
    {"python3", Below::kHome, ".local/lib", ReadAs::kModules, ToolReading::kPythonUserSite},
    // cargo's config.toml (a rustc-wrapper, a linker, aliases) and credentials.toml; its subcommands
    // (cargo-*) and rustup's stand-ins for cargo and rustc in bin.
    {"cargo", Below::kCargoHome, "", ReadAs::kSettings, ToolReading::kCargoHomeSettings},
    {"cargo", Below::kCargoHome, "bin", ReadAs::kPrograms, ToolReading::kCargoPrograms},
    // rustup's settings.toml (the default toolchain, overrides), and the installed toolchains.
    {"rustup", Below::kRustupHome, "", ReadAs::kSettings, ToolReading::kRustupHomeSettings},
    {"rustup", Below::kRustupHome, "toolchains", ReadAs::kToolchains, ToolReading::kToolchain},
    // javac and java read nothing below the home folder (JDK_JAVA_OPTIONS and the like never reach a
    // step; .hotspot_compiler is read from the folder the program runs in, the project); nor does
    // g++ (GCC_EXEC_PREFIX and its like never reach a step either).
};

// The parts of an installed toolchain that rustc and cargo run and load: its programs and the programs
// rustc starts (each run by its name in the folder, as a folder of PATH's is), and its libraries (the
// standard library's and the compiler's own, at any depth). Its documentation and shell completions
// (share, etc: some 50,000 files) are read by no step.
struct ToolchainPart {
  std::string_view name;
  ReadAs how;
};
constexpr ToolchainPart kToolchainParts[] = {
    {"bin", ReadAs::kPrograms}, {"libexec", ReadAs::kPrograms}, {"lib", ReadAs::kModules}};

class ToolPlaces {
 public:
  ToolPlaces(const fs::path& real_root, const ToolHomes& homes, folders::PlaceJudge& judge)
      : real_root_(real_root), homes_(homes), judge_(judge) {}

  ToolPlacesJudged run() && {
    if (Found found = folders_above()) return {std::move(found), {}};
    for (const ToolPlace& place : kToolPlaces) {
      if (Found found = judge_row(place)) return {std::move(found), {}};
    }
    for (const ToolSettingsFile& settings : homes_.settings_files) {
      if (Found found = settings_file(settings)) return {std::move(found), {}};
    }
    // The step's temporary folder: tools keep code there (a test runner's transformed sources) and
    // run it at a later press, so it is judged as a folder of modules, its way and all it holds.
    if (!homes_.temp.empty()) {
      if (Found found = modules(homes_.temp, ToolReading::kStepTemp)) return {std::move(found), {}};
    }
    return {std::nullopt, std::move(trees_)};
  }

 private:
  // Every folder above the project, and the .cargo folder each holds.
  Found folders_above() {
    fs::path home;
    if (!homes_.home.empty()) {
      const auto real = judge_.resolved(homes_.home);
      home = real && *real ? (*real)->real : homes_.home.lexically_normal();
    }
    for (fs::path at = real_root_.parent_path();; at = at.parent_path()) {
      const ToolReading reading = at == home ? ToolReading::kHomeSettings : ToolReading::kSettingsAbove;
      if (Found found = entries(at, folders::EntriesOf::kFiles, reading)) return found;
      if (Found found = files_folder(at / ".cargo", ToolReading::kCargoSettingsAbove)) return found;
      if (at == at.root_path()) return std::nullopt;
    }
  }

  // A folder whose files the tools read (settings; programs, with every entry) below a folder already
  // judged: itself as a place, when there is anything of that name, then its entries when it is a
  // folder.
  Found files_folder(const fs::path& at, ToolReading reading,
                     folders::EntriesOf which = folders::EntriesOf::kFiles) {
    if (!tool_place_exists(at)) return std::nullopt;
    if (Found found = folder(at, reading)) return found;
    if (!tool_folder_there(at)) return std::nullopt;
    return entries(at, which, reading);
  }

  Found judge_row(const ToolPlace& row) {
    const fs::path& base = row.below == Below::kHome         ? homes_.home
                           : row.below == Below::kConfigHome ? homes_.config_home
                           : row.below == Below::kCargoHome  ? homes_.cargo_home
                                                             : homes_.rustup_home;
    if (base.empty()) return std::nullopt;
    // A home itself is judged as a place where the environment names it (environment_places); here
    // only its files are.
    if (row.where.empty()) return entries(base, folders::EntriesOf::kFiles, row.reading);
    const fs::path at = base / std::string(row.where);
    switch (row.how) {
      case ReadAs::kSettings:
        return files_folder(at, row.reading);
      case ReadAs::kPrograms:
        return files_folder(at, row.reading, folders::EntriesOf::kEvery);
      case ReadAs::kModules:
        return modules(at, row.reading);
      case ReadAs::kToolchains:
        return toolchains(at, row.reading);
    }
    return std::nullopt;
  }

  // A folder of modules: itself as a place, then handed back to be walked.
  Found modules(const fs::path& at, ToolReading reading) {
    if (!tool_place_exists(at)) return std::nullopt;
    if (Found found = folder(at, reading)) return found;
    add_tree(at, reading);
    return std::nullopt;
  }

  // Each installed toolchain (a folder, or a link to one that `rustup toolchain link` made): the
  // parts rustc and cargo run and load, each judged as a place, then by its programs or handed back to
  // be walked.
  Found toolchains(const fs::path& at, ToolReading reading) {
    if (!tool_place_exists(at)) return std::nullopt;
    if (Found found = folder(at, reading)) return found;
    if (!tool_folder_there(at)) return std::nullopt;
    // Listed through the judge's memory of the folder (read again only when it changed).
    auto installed = judge_.names_in(at);
    if (!installed) return unlisted(at, reading, installed.error());
    for (const std::string& toolchain : *installed) {
      for (const ToolchainPart& part : kToolchainParts) {
        const fs::path inside = at / toolchain / std::string(part.name);
        Found found = part.how == ReadAs::kPrograms
                          ? files_folder(inside, reading, folders::EntriesOf::kEvery)
                          : modules(inside, reading);
        if (found) return found;
      }
    }
    return std::nullopt;
  }

  // A folder the tools read from whose entries could not be listed.
  static SurroundingsFinding unlisted(const fs::path& at, ToolReading reading,
                                      folders::FolderLookFailure failure) {
    SurroundingsFinding finding{.at = FoundAt::kToolFolder,
                                .place = at,
                                .target = real_path_of(at),
                                .reading = reading,
                                .found = std::unexpected(std::move(failure))};
    finding.remedy = remedy_for_one(finding.found, {}, finding.mend);
    return finding;
  }

  void add_tree(const fs::path& at, ToolReading reading) {
    const auto real = judge_.resolved(at);
    if (!real || !*real || !(*real)->folder) return;
    trees_.push_back(ToolTree{(*real)->real, reading});
  }

  // A folder the tools read from, as a place: itself, the links on its way and the folders above it.
  Found folder(const fs::path& at, ToolReading reading) {
    auto found = refusing_part(judge_.place(at));
    if (!found) return std::nullopt;
    SurroundingsFinding finding{.at = FoundAt::kToolFolder,
                                .place = at,
                                .target = real_path_of(at),
                                .reading = reading,
                                .found = *found};
    finding.remedy = remedy_for_one(finding.found, {}, finding.mend);
    return finding;
  }

  // A settings file a tool finds by its own rules, as a place: the file (or where its links lead) and
  // the folders above it; one not made yet by the folder it would be made in, where another user
  // could place it.
  Found settings_file(const ToolSettingsFile& settings) {
    auto found = refusing_part(judge_.place(settings.file));
    if (!found) return std::nullopt;
    const auto mode = judge_.entry_mode(settings.file);
    const bool link = mode && *mode && S_ISLNK(**mode);
    SurroundingsFinding finding{.at = FoundAt::kToolFile,
                                .place = settings.file.parent_path(),
                                .target = link ? real_path_of(settings.file) : settings.file,
                                .entry = settings.file,
                                .reading = settings.reading,
                                .found = std::move(*found)};
    finding.remedy = remedy_for_one(finding.found, link ? settings.file : fs::path(), finding.mend);
    return finding;
  }

  // The entries of a folder the tools read from: each file by its own owner and access, each link
  // where it leads. Each folder once per check and way of reading.
  Found entries(const fs::path& at, folders::EntriesOf which, ToolReading reading) {
    const std::string key =
        at.lexically_normal().native() + (which == folders::EntriesOf::kFiles ? "\nf" : "\ne");
    if (!listed_.insert(key).second) return std::nullopt;
    auto judged = judge_.entries_in(at, which);
    if (!judged) return unlisted(at, reading, judged.error());
    if (!*judged) return std::nullopt;
    const folders::OpenEntryIn& open = **judged;
    SurroundingsFinding finding{
        .at = FoundAt::kToolFile,
        .place = at,
        .target = open.link ? open.leads_to : open.entry,
        .entry = open.entry,
        .reading = reading,
        .found = open.found ? Refusing(*open.found) : Refusing(std::unexpected(open.found.error()))};
    finding.remedy = remedy_for_one(finding.found, open.link ? open.entry : fs::path(), finding.mend);
    return finding;
  }

  // Anything of that name (a link not followed), through the judge's memory of the folder; a part
  // that could not be examined counts as there, to be judged (and refused) as a place.
  bool tool_place_exists(const fs::path& place) {
    auto mode = judge_.entry_mode(place);
    return !mode || mode->has_value();
  }

  // A folder, or a link that leads to one: what a tool opens to read its entries (a plain file named
  // ".cargo" holds no settings for cargo).
  bool tool_folder_there(const fs::path& place) {
    auto real = judge_.resolved(place);
    return real && *real && (*real)->folder;
  }

  const fs::path& real_root_;
  const ToolHomes& homes_;
  folders::PlaceJudge& judge_;
  std::set<std::string> listed_;
  std::vector<ToolTree> trees_;
};

}  // namespace

ToolPlacesJudged judge_tool_places(const fs::path& real_root, const ToolHomes& homes,
                                   folders::PlaceJudge& judge) {
  return ToolPlaces(real_root, homes, judge).run();
}

}  // namespace kovra::runtime::process
