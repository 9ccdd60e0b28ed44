// The source catalogue: each text file of the Project Space described as a list of units (functions,
// CSS rules, HTML sections, whole small files), each with a kind, a name within its file, a byte
// range and a seed that changes whenever the file's bytes change. Entries hold no source text, so the
// catalogue can go to the service without the files' contents.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace kovra::runtime {

inline constexpr std::size_t kWholeFileUnitMaxBytes = 4'000;
inline constexpr std::size_t kCatalogueIdentityMaxBytes = 128;
inline constexpr std::size_t kHtmlReferenceLimit = 128;

struct SourceSection {
  std::string seed;
  std::string kind;
  std::string identity;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::vector<std::string> references;
  bool operator==(const SourceSection&) const = default;
};

struct SoftBreadcrumb {
  std::string seed;
  std::string identity;
  std::string relation;
  std::string intent;
  bool operator==(const SoftBreadcrumb&) const = default;
};

struct SourceCatalogueEntry {
  std::string path;
  std::string content_hash;
  std::vector<SourceSection> sections;
  std::vector<SoftBreadcrumb> soft_bread;
  bool operator==(const SourceCatalogueEntry&) const = default;
};

// How long a Rust parse may take, in microseconds; absent means the runtime's shared parse deadline.
// Only tests that must not depend on the machine's speed pass their own.
using RustParseTimeout = std::optional<std::uint64_t>;

// One file cut, and whether its syntax unit stands for a parse that ran out of time: the one
// fallback the bytes do not decide, so the only result a later scan should not reuse.
// Cutting never fails: a file of no known language, or one that yields nothing, gets an entry
// without sections; a source file that does not parse gets one SYNTAX_FILE_UNIT.
struct SourceCut {
  SourceCatalogueEntry entry;
  bool deadline_fallback = false;
};
SourceCut cut_source_file(std::string_view path, std::string_view content_hash, std::string_view text,
                          RustParseTimeout rust_timeout = {});

// "s:" + short hash + ":" + start + ":" + end, identity with white space collapsed, no references.
SourceSection make_source_unit(std::string_view content_hash, std::string_view kind,
                               std::string_view identity, std::uint64_t start, std::uint64_t end);

// The first 12 hex digits of a content hash (without "sha256:"); the whole hash when that cut is
// impossible.
std::string short_hash(std::string_view content_hash);

// The extractors: each appends its units, offsets shifted by base.
void whole_file_units(std::string_view text, std::uint64_t base, std::string_view content_hash,
                      std::vector<SourceSection>& units);
void css_units(std::string_view text, std::uint64_t base, std::string_view content_hash,
               std::vector<SourceSection>& units);
void html_units(std::string_view text, std::uint64_t base, std::string_view content_hash,
                std::vector<SourceSection>& units);
void rust_units(std::string_view text, std::uint64_t base, std::string_view content_hash,
                std::vector<SourceSection>& units, RustParseTimeout timeout = {});

// Nothing when the text parses as Rust (within the shared parser limits), else a message.
std::expected<void, std::string> check_rust_syntax(std::string_view text, RustParseTimeout timeout = {});

// The generic JSON form sent to the service: members in ascending key order, "references" left
// out when empty.
core::Json source_catalogue_json(const std::vector<SourceCatalogueEntry>& entries);
core::Json source_entry_json(const SourceCatalogueEntry& entry);

}  // namespace kovra::runtime
