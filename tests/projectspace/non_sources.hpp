// Files real projects carry beside their sources that are no sources: a logo, the coverage report a
// test run writes, compiled Python, a lockfile over the scan's size limit, a certificate and key that
// tests use, a link to one of the project's own sources. Each is laid into
// a project beside its source `source` (a project-relative path that exists).
#pragma once
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "runtime/files/testdata/temp_project.hpp"

namespace kovra::testing {

struct NonSource {
  const char* name;
  std::function<void(const runtime::testing::TempProject&, const std::string& source)> lay;
};

// A valid 1×1 PNG.
inline const std::string kOnePixelPng(
    "\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR\x00\x00\x00\x01\x00\x00\x00\x01\x08\x06\x00\x00\x00\x1f\x15\xc4"
    "\x89\x00\x00\x00\x0dIDATx\xda\x63\x64\x60\xf8\x5f\x0f\x00\x02\x87\x01\x80\xeb\x47\xba\x92\x00\x00\x00"
    "\x00"
    "IEND\xae\x42\x60\x82",
    70);

// A JSON text of `bytes` bytes or a little more, shaped like an npm lockfile.
inline std::string large_lockfile(std::size_t bytes) {
  std::string text =
      "{\n  \"name\": \"demo\",\n  \"lockfileVersion\": 3,\n  \"requires\": true,\n  \"packages\": {\n";
  text += "    \"\": {\"name\": \"demo\", \"version\": \"1.0.0\"}";
  for (int i = 0; text.size() < bytes; ++i) {
    const std::string name = "node_modules/unused-" + std::to_string(i);
    text += ",\n    \"" + name +
            "\": {\"version\": \"1.0.0\", \"resolved\": \"https://registry.npmjs.org/unused-" +
            std::to_string(i) + "/-/unused-" + std::to_string(i) + "-1.0.0.tgz\", \"dev\": true}";
  }
  return text + "\n  }\n}\n";
}

inline const std::vector<NonSource>& non_sources() {
  using runtime::testing::TempProject;
  static const std::vector<NonSource> all = {
      {"a 1x1 PNG", [](const TempProject& p, const std::string&) { p.write("docs/logo.png", kOnePixelPng); }},
      {"a coverage report",
       [](const TempProject& p, const std::string&) {
         p.write("coverage/lcov-report/sort-arrow-sprite.png", kOnePixelPng);
         p.write("coverage/lcov-report/favicon.png", kOnePixelPng);
         p.write("coverage/lcov.info", "TN:\nSF:src/app\nend_of_record\n");
         // A report page past the scan's size limit: generated, though HTML.
         p.write("coverage/lcov-report/index.html", "<html>" + std::string(1'600'000, ' ') + "</html>\n");
       }},
      {"compiled Python",
       [](const TempProject& p, const std::string&) {
         p.write("src/__pycache__/app.cpython-311.pyc",
                 std::string("\xa7\x0d\x0d\x0a\x00\x00\x00\x00\xe3\x00", 10));
       }},
      {"a lockfile over 1.5 MB",
       [](const TempProject& p, const std::string&) {
         p.write("package-lock.json", large_lockfile(1'600'000));
       }},
      {"a certificate and its key",
       [](const TempProject& p, const std::string&) {
         p.write("tests/certs/server.pem", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
         p.write("tests/certs/server.key", "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----\n");
       }},
      {"a link to a source inside the project",
       [](const TempProject& p, const std::string& source) {
         const std::filesystem::path path(source);
         std::filesystem::create_symlink(source,
                                         p.path(path.stem().string() + "_link" + path.extension().string()));
       }},
  };
  return all;
}

}  // namespace kovra::testing
