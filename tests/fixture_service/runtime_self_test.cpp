/*
 * Writes the small Cargo project that the self-test runs and installs the two routes that answer
 * for it. The program's source is one template with a marker line, replaced by a broken function
 * or by nothing depending on the case. At run time the prepare route grants the cargo command for
 * the requested action, and the decide route opens or refuses the page from what was observed of
 * the run. Both routes build a scripted handler for each request they answer specially and pass
 * the rest to a default handler.
 */
#include "tests/fixture_service/runtime_self_test.hpp"

#include <fstream>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "tests/fixture_service/authority.hpp"
#include "tests/fixture_service/runtime.hpp"

namespace kovra::fixture {
namespace {

using nlohmann::json;

// The dependency table stays empty so that cargo has nothing to fetch and its offline flag can
// succeed.
constexpr std::string_view kCargoToml =
    "[package]\n"
    "name = \"kovra_runtime_fixture\"\n"
    "version = \"0.1.0\"\n"
    "edition = \"2021\"\n"
    "\n"
    "[dependencies]\n";

// The program: its first argument chooses what it does; any other first argument (or none) prints
// every argument as received and whether a key-like variable reached its environment.
constexpr std::string_view kMain = R"rust(use std::env;
use std::io::{self, BufRead, Read, Write};
use std::net::{TcpListener, TcpStream};
use std::time::Duration;

#[allow(dead_code)] // used by the tests and by the broken build
fn add(a: i32, b: i32) -> i32 {
    a + b
}

fn answer(mut stream: TcpStream) {
    let mut request = [0u8; 4096];
    let _ = stream.read(&mut request);
    let page = "<!doctype html><html><head><title>Kovra fixture</title></head><body><h1>Kovra fixture</h1></body></html>";
    let _ = write!(
        stream,
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        page.len(),
        page
    );
}

fn serve(listener: TcpListener) {
    for stream in listener.incoming().flatten() {
        answer(stream);
    }
}

fn holds_key() -> bool {
    env::vars_os().any(|(name, _)| {
        let name = name.to_string_lossy().to_uppercase();
        name.starts_with("KOVRA") || name.contains("API_KEY") || name.contains("SECRET") || name.contains("TOKEN")
    })
}

fn main() {
    let args: Vec<String> = env::args().skip(1).collect();
    let mut out = io::stdout();
    match args.first().map(String::as_str) {
        Some("file") if args.len() == 2 => {
            let text = std::fs::read_to_string(&args[1]).expect("the input file");
            println!("FILE:{}", text);
        }
        Some("fail") => {
            eprintln!("stderr ไทย");
            std::process::exit(7);
        }
        Some("web") => serve(TcpListener::bind("127.0.0.1:0").expect("a loopback port")),
        Some("web-url") => {
            let listener = TcpListener::bind("127.0.0.1:0").expect("a loopback port");
            println!("http://127.0.0.1:{}/login?from=kovra", listener.local_addr().unwrap().port());
            let _ = out.flush();
            serve(listener);
        }
        Some("stdin") => {
            for line in io::stdin().lock().lines() {
                println!("INPUT:{}", line.expect("a line of text"));
            }
        }
        Some("wait") => {
            println!("READY:{}", std::process::id());
            let _ = out.flush();
            loop {
                std::thread::sleep(Duration::from_secs(1));
            }
        }
        _ => {
            for (index, argument) in args.iter().enumerate() {
                println!("ARG{}:{}", index, argument);
            }
            println!("SECRET_ENV:{}", holds_key());
        }
    }
}
COMPILE_ERROR
#[cfg(test)]
mod tests {
    #[test]
    fn adds() {
        assert_eq!(super::add(2, 3), 5);
    }
}
)rust";

// A mutable borrow of a binding that is not mutable: rustc's error E0596, which fails the build.
constexpr std::string_view kCompileError =
    "\n"
    "pub fn count_runs() -> usize {\n"
    "    let runs = Vec::new();\n"
    "    runs.push(add(1, 1));\n"
    "    runs.len()\n"
    "}\n";

// The mark includes its line break, so the success case leaves no blank line or stray word before
// the test module. The marker must stay in the template: without it find() gives npos and
// replace() throws std::out_of_range.
std::string main_source(RuntimeSelfTestCase which) {
  std::string source(kMain);
  const std::string mark = "COMPILE_ERROR\n";
  source.replace(source.find(mark), mark.size(),
                 which == RuntimeSelfTestCase::kCompileError ? std::string(kCompileError) : std::string());
  return source;
}

// The error code is what tells failure here, because create_directories also returns false when
// the folder already exists. Binary mode keeps the line breaks as written on every platform. The
// stream is closed before it is checked, so that a failure while flushing the last bytes is
// reported too.
std::expected<void, std::string> write_text(const std::filesystem::path& path, std::string_view text) {
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) return std::unexpected(error.message());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) return std::unexpected("cannot write " + path.string());
  return {};
}

// The operations of an action: cargo over the root manifest, offline (the project has no crates).
json cargo_operation(const std::string& action) {
  // Only a run takes the user's arguments, whose placeholder is sent literally. Its --quiet keeps
  // cargo's progress lines out of the program's output. Any other action becomes the cargo
  // subcommand itself: "test" gives ["test", "--offline"].
  json arguments = action == "run" ? json::array({"run", "--quiet", "--offline", "$USER_ARGUMENTS"})
                                    : json::array({action, "--offline"});
  return json::array({{{"tool", "cargo"},
                       {"arguments", std::move(arguments)},
                       {"manifest", "Cargo.toml"},
                       {"required_paths", json::array({"Cargo.toml", "src/main.rs"})}}});
}

// The page of a run: the address the program printed, else its first loopback listener; until
// there is one the review is refused (the run is no web program).
json preview_decision(const json& observations) {
  const json reported = observations.value("reported_urls", json::array());
  const json listeners = observations.value("owned_listeners", json::array());
  std::string url;
  if (reported.is_array() && !reported.empty() && reported[0].is_string()) {
    url = reported[0].get<std::string>();
  } else if (listeners.is_array() && !listeners.empty() && listeners[0].is_string()) {
    url = "http://" + listeners[0].get<std::string>() + "/";
  } else {
    return {{"command", "REFUSE"}, {"url", nullptr}};
  }
  return {{"command", "OPEN"},
          {"url", url},
          {"web_check", {{"authority", "KOVRA_WEB_REVIEW_AGENT"}, {"status", "PASSED"}}}};
}

}  // namespace

// The match is exact, including case, so "Success" gives nullopt.
std::optional<RuntimeSelfTestCase> runtime_self_test_case(std::string_view name) {
  if (name == "success") return RuntimeSelfTestCase::kSuccess;
  if (name == "compile-error") return RuntimeSelfTestCase::kCompileError;
  return std::nullopt;
}

// Files are written in the listed order and the first failure ends the work with its message;
// files already written stay in place. Existing files of the same names are overwritten.
std::expected<void, std::string> write_runtime_self_test_project(const std::filesystem::path& root,
                                                                 RuntimeSelfTestCase which) {
  const std::pair<const char*, std::string> files[] = {
      {"Cargo.toml", std::string(kCargoToml)},
      {"src/main.rs", main_source(which)},
      {"input-ไทย.txt", std::string(kRuntimeSelfTestInputText)},
  };
  for (const auto& [name, text] : files) {
    if (auto written = write_text(root / name, text); !written) return written;
  }
  return {};
}

// The default handlers are captured by copy, so the routes remain valid after this function
// returns.
void serve_runtime_self_test(FixtureService& service) {
  auto check_only = runtime_prepare({});
  service.route(std::string(kRuntimePrepareRoute), [check_only](const RecordedRequest& request) {
    const json sent = json::parse(request.body, nullptr, false);
    // A body that is no object also goes to the check-only handler, which turns it into the 400
    // reply, so the lines below can rely on an object.
    if (!sent.is_object() || sent.value("check_only", false)) return check_only(request);
    // The handler is built anew for each request because its operations depend on the action sent.
    // The two members are laid over the bound record, whose ids and hashes stay as computed from
    // this same request.
    return runtime_prepare({.record = {{"operations", cargo_operation(sent.value("action", ""))},
                                       {"consent_message", "รัน Rust ในเครื่องนี้"}}})(request);
  });
  // Every other kind (the run decision after each run) keeps the fixture's default.
  auto others = authority_decide({});
  service.route(std::string(kAuthorityDecideRoute), [others](const RecordedRequest& request) {
    const json sent = json::parse(request.body, nullptr, false);
    if (!sent.is_object() || sent.value("kind", "") != "preview") return others(request);
    // Observations that are absent become an empty object, which leads to a refusal with a null
    // url.
    return authority_decide({.decision = preview_decision(sent.value("observations", json::object()))})(request);
  });
}

}  // namespace kovra::fixture
