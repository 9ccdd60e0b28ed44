// The executor program's text. Kept byte for byte in one raw string so that the program handed to
// the interpreter and the text that the planner compares commands against can never drift apart.
#include "runtime/python/python_executor.hpp"

#include "core/json.hpp"

namespace kovra::runtime {

namespace {

// clang-format off
constexpr std::string_view kExecutorSource = R"kovra_executor("""Fixed Kovra executor. Called only after an explicit, hash-bound runtime grant."""
# Creates, fills, seals and verifies the private environment "target/kovra-python-venv" of one
# project, and builds, tests or runs the project only inside a verified environment. Command line:
# mode, root, binding, requirements hash, then the mode's own arguments. Every error that this
# program raises itself is a ValueError whose text starts with an upper-case code.
import hashlib
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import urllib.parse

AUTHORITY = "KOVRA_PYTHON_ENVIRONMENT_V1"
IMPORT_POLICY = "KOVRA_INSTALLED_PACKAGE_IMPORTS_V1"
INDEX_URL = "https://pypi.org/simple"
ENV_DIR = "target/kovra-python-venv"
OWNER = ENV_DIR + "/.kovra-owner.json"
RECEIPT = ENV_DIR + "/kovra-receipt.json"
INSTALL_FAILURE = ENV_DIR + "/kovra-install-failure.json"
IMPORT_REPORT = ENV_DIR + "/kovra-import-validation.json"
CONFIGURATION = ENV_DIR + "/pyvenv.cfg"
INTERPRETER = ENV_DIR + "/bin/python"
RECORD_LIMIT = 128000
REPORT_LIMIT = 64000
METADATA_LIMIT = 2000000
REQUIREMENTS_LIMIT = 32768
ENVIRONMENT_ENTRY_LIMIT = 5000
MAX_DISTRIBUTIONS = 128
MAX_MODULES = 128
IMPORT_TIMEOUT_SECONDS = 30
UNSUPPORTED = ("PYTHON_REQUIREMENTS_UNSUPPORTED: use package names and version constraints; URLs, "
               "options, includes and editable installs are not supported")
FLASK_NOTICE = ("Kovra Python Run: captured source; Flask reloader and interactive debugger disabled. "
                "Save changes and press Run to restart.")

NAME_PATTERN = r"[A-Za-z0-9][A-Za-z0-9._-]{0,99}"
CLAUSE = r"(?:==|!=|>=|<=|~=|>|<)\s*[0-9][A-Za-z0-9.*+!_-]*"
REQUIREMENT = re.compile("(" + NAME_PATTERN + r")(?:\s*" + CLAUSE + r"(?:\s*,\s*" + CLAUSE + r")*)?")
DISTRIBUTION_NAME = re.compile(NAME_PATTERN)
DISTRIBUTION_VERSION = re.compile(r"[A-Za-z0-9.!+_-]{1,100}")
MODULE_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_]{0,99}")
# The installer takes a requirement that ends like an archive for the path of a local file.
ARCHIVE_NAME = re.compile(r"(?i).*\.(?:whl|zip|tar|tar\.gz|tgz|tar\.bz2|tbz|tar\.xz|txz|tar\.lz|tlz|tar\.lzma)")
FLASK_REQUIREMENT = re.compile(r"(?i)^flask(?:[<>=!~]|$)")


# A failed installer run whose output shows that the package index could not be reached gets a line
# of its own after the installer's output: it names the index (a user name or password in its
# address hidden) and the cause, so the install failure says why rather than only that no version
# was found. The texts are Thai, written as escapes so that this program stays ASCII.
INDEX_UNREACHABLE = ("Kovra Python dependencies \u0e22\u0e31\u0e07\u0e44\u0e21\u0e48\u0e44\u0e14\u0e49"
                     "\u0e15\u0e34\u0e14\u0e15\u0e31\u0e49\u0e07: \u0e15\u0e34\u0e14\u0e15\u0e48\u0e2d package index "
                     "{index} \u0e44\u0e21\u0e48\u0e44\u0e14\u0e49 \xb7 {cause} \xb7 \u0e15\u0e23\u0e27\u0e08\u0e01"
                     "\u0e32\u0e23\u0e40\u0e0a\u0e37\u0e48\u0e2d\u0e21\u0e15\u0e48\u0e2d\u0e40\u0e04\u0e23\u0e37\u0e2d"
                     "\u0e02\u0e48\u0e32\u0e22\u0e41\u0e25\u0e49\u0e27\u0e25\u0e2d\u0e07\u0e15\u0e34\u0e14\u0e15\u0e31"
                     "\u0e49\u0e07\u0e2d\u0e35\u0e01\u0e04\u0e23\u0e31\u0e49\u0e07")
# What the installer prints when a request to the index failed before any answer came back.
CONNECTION_FAILURES = ("connection broken by", "Could not fetch URL", "Max retries exceeded",
                       "Failed to establish a new connection")
# The causes, first match wins (a proxy that failed is the cause whatever its own error was): the
# words of the system or of the installer's HTTP client, and the cause as the line tells it.
UNREACHABLE_CAUSES = (
    (("ProxyError",),
     "\u0e40\u0e0a\u0e37\u0e48\u0e2d\u0e21\u0e15\u0e48\u0e2d\u0e1c\u0e48\u0e32\u0e19 proxy \u0e44\u0e21\u0e48\u0e44"
     "\u0e14\u0e49 (proxy error)"),
    (("Temporary failure in name resolution", "Name or service not known", "No address associated with hostname",
      "nodename nor servname provided"),
     "\u0e2b\u0e32\u0e0a\u0e37\u0e48\u0e2d\u0e40\u0e04\u0e23\u0e37\u0e48\u0e2d\u0e07 {host} \u0e44\u0e21\u0e48\u0e1e"
     "\u0e1a (name not resolved)"),
    (("Connection refused",),
     "{host} \u0e44\u0e21\u0e48\u0e23\u0e31\u0e1a\u0e01\u0e32\u0e23\u0e40\u0e0a\u0e37\u0e48\u0e2d\u0e21\u0e15\u0e48"
     "\u0e2d (connection refused)"),
    (("Network is unreachable", "No route to host"),
     "\u0e40\u0e04\u0e23\u0e37\u0e2d\u0e02\u0e48\u0e32\u0e22\u0e44\u0e1b\u0e44\u0e21\u0e48\u0e16\u0e36\u0e07 {host} "
     "(network unreachable)"),
    (("timed out",),
     "{host} \u0e44\u0e21\u0e48\u0e15\u0e2d\u0e1a\u0e20\u0e32\u0e22\u0e43\u0e19\u0e40\u0e27\u0e25\u0e32\u0e17\u0e35"
     "\u0e48\u0e01\u0e33\u0e2b\u0e19\u0e14 (timed out)"),
    (("SSLError", "CERTIFICATE_VERIFY_FAILED"),
     "\u0e15\u0e23\u0e27\u0e08\u0e43\u0e1a\u0e23\u0e31\u0e1a\u0e23\u0e2d\u0e07 TLS \u0e02\u0e2d\u0e07 {host} \u0e44"
     "\u0e21\u0e48\u0e1c\u0e48\u0e32\u0e19 (TLS error)"),
)
CONNECTION_FAILED = ("\u0e40\u0e0a\u0e37\u0e48\u0e2d\u0e21\u0e15\u0e48\u0e2d {host} \u0e44\u0e21\u0e48\u0e44\u0e14"
                     "\u0e49 (connection failed)")

# The import probe runs in its own interpreter so that a package's import-time code cannot touch
# this process. It checks that every module resolves inside the environment before importing it.
PROBE = r'''
import importlib, importlib.util, json, os, sys
checked = []
current = {}
try:
    rows = json.loads(sys.stdin.read(64001))
    prefix = os.path.realpath(sys.prefix)
    for row in rows:
        for module in row["modules"]:
            current = {"package": row["package"], "module": module}
            located = importlib.util.find_spec(module)
            paths = []
            if located is not None:
                if located.origin and located.has_location:
                    paths = [located.origin]
                else:
                    paths = list(located.submodule_search_locations or [])
            inside = bool(paths)
            for path in paths:
                if not os.path.isabs(path):
                    inside = False
                    break
                resolved = os.path.realpath(path)
                if os.path.commonpath([resolved, prefix]) != prefix:
                    inside = False
                    break
            if not inside:
                raise ImportError("Mapped package module is unavailable inside this venv")
            importlib.import_module(module)
            checked.append(current)
            current = {}
    result = {"status": "PASSED", "checked_modules": checked}
except BaseException as error:
    failure = {"kind": "IMPORT_EXCEPTION"}
    failure.update(current)
    failure["exception"] = type(error).__name__
    failure["message"] = str(error)[:600]
    result = {"status": "FAILED", "failure": failure}
with open(sys.argv[1], "w", encoding="ascii") as handle:
    handle.write(json.dumps(result, ensure_ascii=True, separators=(",", ":")))
'''

ROOT = ""


def fail(text):
    raise ValueError(text)


def sha256_text(data):
    return "sha256:" + hashlib.sha256(data).hexdigest()


def normalise(name):
    return re.sub(r"[-_.]+", "-", name).lower()


def compact(value):
    return json.dumps(value, ensure_ascii=True, separators=(",", ":"))


def absolute(relative):
    return os.path.join(ROOT, *relative.split("/"))


def checked_path(relative, allow_missing=False):
    """Absolute path of a root-relative path whose every existing component is neither a link nor a
    hard-linked file. Returns (path, exists)."""
    parts = relative.split("/")
    if not relative or any(p in ("", ".", "..") or ":" in p or "\\" in p for p in parts):
        fail("PYTHON_ENVIRONMENT_UNSAFE_PATH")
    current = ROOT
    for part in parts:
        current = os.path.join(current, part)
        try:
            info = os.lstat(current)
        except FileNotFoundError:
            if allow_missing:
                return absolute(relative), False
            fail("PYTHON_ENVIRONMENT_FILE_MISSING")
        if stat.S_ISLNK(info.st_mode) or getattr(info, "st_file_attributes", 0) & 0x400:
            fail("PYTHON_ENVIRONMENT_LINK_REJECTED")
        if stat.S_ISREG(info.st_mode) and info.st_nlink != 1:
            fail("PYTHON_ENVIRONMENT_HARDLINK_REJECTED")
    return current, True


def read_bounded(path, limit):
    """At most limit + 1 bytes, so that the caller sees an overrun; never follows a final link."""
    fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    with os.fdopen(fd, "rb") as handle:
        return handle.read(limit + 1)


def hash_file(path):
    digest = hashlib.sha256()
    fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    with os.fdopen(fd, "rb") as handle:
        for block in iter(lambda: handle.read(1 << 20), b""):
            digest.update(block)
    return "sha256:" + digest.hexdigest()


def write_record(relative, value):
    """Writes a JSON record so that a reader sees either the old or the new record, never a torn one."""
    path, _ = checked_path(relative, allow_missing=True)
    fd, temporary = tempfile.mkstemp(prefix="kovra-receipt-", dir=os.path.dirname(path))
    try:
        with os.fdopen(fd, "w", encoding="ascii") as handle:
            handle.write(compact(value))
            handle.flush()
            os.fsync(handle.fileno())
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise


def remove_record(relative):
    path, exists = checked_path(relative, allow_missing=True)
    if exists:
        os.unlink(path)


def read_requirements(requirements_hash):
    """The requirement texts of "requirements.txt", only when the file is the one that was granted."""
    path, _ = checked_path("requirements.txt")
    data = read_bounded(path, REQUIREMENTS_LIMIT)
    if len(data) > REQUIREMENTS_LIMIT or sha256_text(data) != requirements_hash:
        fail("PYTHON_REQUIREMENTS_CHANGED")
    requirements = []
    seen = set()
    for line in data.decode("utf-8-sig").splitlines():
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        match = REQUIREMENT.fullmatch(line)
        if (match is None or ARCHIVE_NAME.fullmatch(match.group(1)) or len(line) > 512
                or len(requirements) >= 64):
            fail(UNSUPPORTED)
        name = normalise(match.group(1))
        if name in seen:
            fail("PYTHON_REQUIREMENTS_DUPLICATE")
        seen.add(name)
        requirements.append(re.sub(r"\s+", "", line))
    return requirements


def ensure_owner(binding, create):
    """The environment folder must carry this project's owner record; only install may create it."""
    expected = {"authority": AUTHORITY, "project_binding": binding}
    path, exists = checked_path(ENV_DIR, allow_missing=True)
    if not exists:
        if not create:
            fail("PYTHON_ENVIRONMENT_NOT_INSTALLED")
        os.makedirs(path, exist_ok=False)
        write_record(OWNER, expected)
    data = read_bounded(checked_path(OWNER)[0], RECORD_LIMIT)
    try:
        owner = json.loads(data) if len(data) <= RECORD_LIMIT else None
    except ValueError:
        owner = None
    if not isinstance(owner, dict) or owner != expected:
        fail("PYTHON_ENVIRONMENT_NOT_OWNED")


def walk_environment():
    """Counts the existing environment's entries and path-checks each one, without following links."""
    count = 0
    pending = [ENV_DIR]
    while pending:
        folder = pending.pop()
        for name in sorted(os.listdir(absolute(folder))):
            count += 1
            if count > ENVIRONMENT_ENTRY_LIMIT:
                fail("PYTHON_ENVIRONMENT_FILE_LIMIT")
            relative = folder + "/" + name
            path, _ = checked_path(relative)
            if stat.S_ISDIR(os.lstat(path).st_mode):
                pending.append(relative)


def remove_venv_link():
    """venv adds "lib64 -> lib" on 64-bit Linux even with copies. The environment holds no links at
    all and nothing inside it needs that one; a creation that failed or was stopped may have left it,
    and the next install must not stop at it."""
    lib64 = os.path.join(absolute(ENV_DIR), "lib64")
    if os.path.islink(lib64) and os.readlink(lib64) == "lib":
        os.unlink(lib64)


def install_pip():
    """ensurepip in the new interpreter, isolated and from the private working folder, so that no
    module file of the project or of the environment folder can stand in for it."""
    completed = subprocess.run([absolute(INTERPRETER), "-I", "-m", "ensurepip", "--upgrade", "--default-pip"],
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               env=child_environment())
    if completed.returncode != 0:
        output = completed.stdout.decode("utf-8", "replace")
        fail("PYTHON_DEPENDENCY_INSTALL_FAILED: " + ("ensurepip exited with status %d\n" % completed.returncode
                                                     + output)[-2000:])


def create_environment():
    import venv

    try:
        venv.EnvBuilder(system_site_packages=False, clear=False, symlinks=False,
                        with_pip=False).create(absolute(ENV_DIR))
    finally:
        remove_venv_link()
    checked_path(CONFIGURATION)
    checked_path(INTERPRETER)
    install_pip()


def child_environment():
    environment = {key: value for key, value in os.environ.items()
                   if not key.upper().startswith("PIP_") and not key.upper().startswith("PYTHON")}
    return environment


def shown_index(address):
    """The index address as it may be shown: a user name or password in it becomes "****"."""
    parts = urllib.parse.urlsplit(address)
    if "@" not in parts.netloc:
        return address
    return urllib.parse.urlunsplit(parts._replace(netloc="****@" + parts.netloc.rsplit("@", 1)[1]))


def index_unreachable_line(output):
    """Why the installer could not reach the index, from its output; None when no request failed."""
    if not any(marker in output for marker in CONNECTION_FAILURES):
        return None
    host = urllib.parse.urlsplit(INDEX_URL).hostname or shown_index(INDEX_URL)
    cause = CONNECTION_FAILED
    for markers, text in UNREACHABLE_CAUSES:
        if any(marker in output for marker in markers):
            cause = text
            break
    return INDEX_UNREACHABLE.format(index=shown_index(INDEX_URL), cause=cause.format(host=host))


def run_installer(arguments):
    environment = child_environment()
    environment["PIP_CONFIG_FILE"] = os.devnull
    command = [absolute(INTERPRETER), "-I", "-B", "-m", "pip", "--isolated", "--disable-pip-version-check",
               "--no-input"] + arguments
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, env=environment)
    kept = ""
    with process.stdout:
        for raw in process.stdout:
            line = raw.decode("utf-8", "replace")
            sys.stdout.write(line)
            sys.stdout.flush()
            kept = (kept + line)[-4000:]
    if process.wait() != 0:
        unreachable = index_unreachable_line(kept)
        if unreachable is not None:
            print(unreachable, flush=True)
            kept = (kept + unreachable + "\n")[-4000:]
        unavailable = ("No matching distribution found" in kept
                       or "Could not find a version that satisfies" in kept)
        code = "PYTHON_WHEEL_UNAVAILABLE" if unavailable else "PYTHON_DEPENDENCY_INSTALL_FAILED"
        fail(code + ": " + kept[-2000:])


def import_failure_from_report(requirements_hash):
    """The failure object of a failed import report of this requirement set, or None."""
    try:
        path, exists = checked_path(IMPORT_REPORT, allow_missing=True)
        if not exists:
            return None
        data = read_bounded(path, REPORT_LIMIT)
        if len(data) > REPORT_LIMIT:
            return None
        report = json.loads(data)
    except (ValueError, OSError):
        return None
    if (isinstance(report, dict) and report.get("policy") == IMPORT_POLICY
            and report.get("requirements_hash") == requirements_hash
            and report.get("status") in ("FAILED", "INCOMPLETE") and isinstance(report.get("failure"), dict)):
        return report["failure"]
    return None


def run_seal(root, binding, requirements_hash):
    source = globals().get("SOURCE")
    if not isinstance(source, str):
        fail("PYTHON_ENVIRONMENT_RECEIPT_FAILED")
    sys.stdout.flush()
    status = subprocess.call([absolute(INTERPRETER), "-I", "-B", "-X", "utf8", "-c", source, "seal", root, binding,
                              requirements_hash])
    if status != 0:
        failure = import_failure_from_report(requirements_hash)
        if failure is not None:
            fail("PYTHON_DEPENDENCY_IMPORT_FAILED: " + compact(failure))
        fail("PYTHON_ENVIRONMENT_RECEIPT_FAILED")


def install(root, binding, requirements_hash, requirements):
    ensure_owner(binding, create=True)
    try:
        remove_venv_link()
        walk_environment()
        remove_record(RECEIPT)
        create_environment()
        if requirements:
            run_installer(["install", "--no-cache-dir", "--no-compile", "--only-binary=:all:", "--index-url",
                           INDEX_URL] + requirements)
        run_installer(["check"])
        remove_record(IMPORT_REPORT)
        run_seal(root, binding, requirements_hash)
        print("Kovra Python dependencies installed in " + ENV_DIR, flush=True)
    except (ValueError, OSError, ImportError) as error:
        text = str(error)
        # A requirement set changed during the install is not this grant's failure: no record.
        read_requirements(requirements_hash)
        code = ("PYTHON_WHEEL_UNAVAILABLE" if text.startswith("PYTHON_WHEEL_UNAVAILABLE:")
                else "PYTHON_DEPENDENCY_INSTALL_FAILED")
        record = {"authority": AUTHORITY, "project_binding": binding, "requirements_hash": requirements_hash,
                  "status": "FAILED", "code": code, "message": text[-2000:]}
        try:
            write_record(INSTALL_FAILURE, record)
        except (ValueError, OSError):
            pass  # the install's own error is the one to report
        raise
    remove_record(INSTALL_FAILURE)


def check_interpreter():
    try:
        same = (os.path.samefile(sys.prefix, absolute(ENV_DIR))
                and os.path.samefile(sys.executable, absolute(INTERPRETER)))
    except (OSError, TypeError, ValueError):
        same = False
    if not same:
        fail("PYTHON_ENVIRONMENT_WRONG_INTERPRETER")


def check_versions(requirements):
    import importlib.metadata
    from pip._vendor.packaging.requirements import Requirement

    for text in requirements:
        requirement = Requirement(text)
        installed = importlib.metadata.version(requirement.name)
        if not requirement.specifier.contains(installed, prereleases=True):
            fail("PYTHON_ENVIRONMENT_VERSION_MISMATCH: " + requirement.name)


def installed_packages():
    import importlib.metadata

    distributions = list(importlib.metadata.distributions())
    if len(distributions) > MAX_DISTRIBUTIONS:
        fail("PYTHON_ENVIRONMENT_METADATA_LIMIT")
    prefix = os.path.abspath(sys.prefix)
    rows = []
    for distribution in distributions:
        folder = getattr(distribution, "_path", None)
        if folder is None:
            fail("PYTHON_ENVIRONMENT_EXTERNAL_DISTRIBUTION")
        metadata = os.path.abspath(os.path.join(str(folder), "METADATA"))
        if os.path.commonpath([metadata, prefix]) != prefix:
            fail("PYTHON_ENVIRONMENT_EXTERNAL_DISTRIBUTION")
        relative = ENV_DIR + "/" + os.path.relpath(metadata, prefix).replace(os.sep, "/")
        path, _ = checked_path(relative)
        data = read_bounded(path, METADATA_LIMIT)
        if len(data) > METADATA_LIMIT:
            fail("PYTHON_ENVIRONMENT_METADATA_LIMIT")
        name = distribution.metadata["Name"]
        version = distribution.metadata["Version"]
        if (not isinstance(name, str) or not isinstance(version, str) or not DISTRIBUTION_NAME.fullmatch(name)
                or not DISTRIBUTION_VERSION.fullmatch(version)):
            fail("PYTHON_ENVIRONMENT_METADATA_INVALID")
        rows.append({"name": name, "version": version, "path": relative, "content_hash": sha256_text(data)})
    rows.sort(key=lambda row: row["path"])
    return rows


def incomplete(kind, message, package=None):
    failure = {"kind": kind}
    if package is not None:
        failure["package"] = package
    failure["message"] = message
    return {"status": "INCOMPLETE", "failure": failure}


def probe_imports(rows):
    """Runs the import probe over the rows; a result that is not exactly what was asked is refused."""
    path, _ = checked_path(ENV_DIR)
    folder = tempfile.mkdtemp(prefix="kovra-import-", dir=path)
    try:
        result_path = os.path.join(folder, "result.json")
        completed = subprocess.run(
            [absolute(INTERPRETER), "-I", "-B", "-X", "utf8", "-c", PROBE, result_path],
            input=compact(rows).encode("ascii"), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            cwd=folder, env=child_environment(), timeout=IMPORT_TIMEOUT_SECONDS)
        if completed.returncode != 0 or not os.path.isfile(result_path):
            fail("Package import subprocess did not return a result")
        data = read_bounded(result_path, REPORT_LIMIT)
        if len(data) > REPORT_LIMIT:
            fail("Package import result exceeds bound")
        result = json.loads(data)
    finally:
        import shutil

        shutil.rmtree(folder, ignore_errors=True)
    if isinstance(result, dict) and result.get("status") == "PASSED":
        expected = [{"package": row["package"], "module": module} for row in rows for module in row["modules"]]
        if result.get("checked_modules") != expected:
            fail("Package import result does not match requested modules")
        return {"status": "PASSED", "checked_modules": expected}
    if not isinstance(result, dict) or result.get("status") != "FAILED" or not isinstance(result.get("failure"), dict):
        fail("Invalid package import result")
    return {"status": "FAILED", "failure": result["failure"]}


def check_imports(requirements):
    import importlib.metadata

    offer = getattr(importlib.metadata, "packages_distributions", None)
    mapping = offer() if offer is not None else {}
    rows = []
    total = 0
    for text in requirements:
        package = REQUIREMENT.fullmatch(text).group(1)
        wanted = normalise(package)
        modules = sorted(module for module, owners in mapping.items()
                         if MODULE_NAME.fullmatch(module) and any(normalise(owner) == wanted for owner in owners))
        if not modules:
            return incomplete("MODULE_MAPPING_UNAVAILABLE",
                              "Installed distribution has no unambiguous importable top-level module", package)
        total += len(modules)
        if total > MAX_MODULES:
            return incomplete("MODULE_LIMIT", "Package import check exceeds 128 modules", package)
        rows.append({"package": package, "modules": modules})
    try:
        return probe_imports(rows)
    except subprocess.TimeoutExpired:
        return incomplete("TIMEOUT", "Package import check exceeded 30 seconds; compatibility is not yet verified")
    except (ValueError, OSError, subprocess.SubprocessError) as error:
        return incomplete("CHECK_UNAVAILABLE", str(error)[:300])


def validate_imports(requirements_hash, requirements):
    report = check_imports(requirements)
    report["policy"] = IMPORT_POLICY
    report["requirements_hash"] = requirements_hash
    report["checked_requirements"] = list(requirements)
    if report["status"] != "PASSED":
        failure = report["failure"]
        failure["schema_version"] = 1
        failure["status"] = report["status"]
        message = failure.get("message")
        if (isinstance(failure.get("package"), str) and normalise(failure["package"]) == "flask"
                and failure.get("exception") == "ImportError" and isinstance(message, str)
                and "cannot import name" in message and "werkzeug" in message):
            failure["hint"] = "UPGRADE_FLASK_FOR_WERKZEUG"
        write_record(IMPORT_REPORT, report)
        fail("PYTHON_DEPENDENCY_IMPORT_FAILED: " + compact(failure))
    write_record(IMPORT_REPORT, report)
    return report


def configuration_bytes():
    return read_bounded(checked_path(CONFIGURATION)[0], RECORD_LIMIT)


def seal(binding, requirements_hash, requirements):
    ensure_owner(binding, create=False)
    check_versions(requirements)
    check_interpreter()
    remove_record(RECEIPT)
    report = validate_imports(requirements_hash, requirements)
    packages = installed_packages()
    receipt = {
        "authority": AUTHORITY,
        "project_binding": binding,
        "requirements_hash": requirements_hash,
        "python_version": ".".join(str(part) for part in sys.version_info[:3]),
        "packages": packages,
        "import_validation": report,
        "executable_hash": hash_file(checked_path(INTERPRETER)[0]),
        "configuration_hash": sha256_text(configuration_bytes()),
    }
    # A requirement set changed while the packages were installed must never be sealed.
    read_requirements(requirements_hash)
    write_record(RECEIPT, receipt)


def verify(binding, requirements_hash, requirements):
    ensure_owner(binding, create=False)
    data = read_bounded(checked_path(RECEIPT)[0], RECORD_LIMIT)
    try:
        receipt = json.loads(data) if len(data) <= RECORD_LIMIT else None
    except ValueError:
        receipt = None
    if (not isinstance(receipt, dict) or receipt.get("authority") != AUTHORITY
            or receipt.get("project_binding") != binding or receipt.get("requirements_hash") != requirements_hash):
        fail("PYTHON_ENVIRONMENT_RECEIPT_STALE")
    report = receipt.get("import_validation")
    if (not isinstance(report, dict) or report.get("policy") != IMPORT_POLICY or report.get("status") != "PASSED"
            or report.get("requirements_hash") != requirements_hash
            or report.get("checked_requirements") != requirements):
        fail("PYTHON_ENVIRONMENT_IMPORT_VALIDATION_REQUIRED")
    check_interpreter()
    configuration = configuration_bytes()
    if "include-system-site-packages = false" not in configuration.decode("utf-8", "replace").lower():
        fail("PYTHON_ENVIRONMENT_WRONG_INTERPRETER")
    if (receipt.get("executable_hash") != hash_file(checked_path(INTERPRETER)[0])
            or receipt.get("configuration_hash") != sha256_text(configuration)
            or receipt.get("packages") != installed_packages()):
        fail("PYTHON_ENVIRONMENT_CHANGED")
    check_versions(requirements)


def import_executor_modules(mode, requirements):
    """Imports everything the build, test and run steps use before the project folder goes first on
    the module path, so that a project file such as "py_compile.py" can never stand in for one."""
    import pkgutil  # runpy imports it lazily
    import py_compile
    import runpy
    import unittest

    if mode == "run" and any(FLASK_REQUIREMENT.match(text) for text in requirements):
        import flask


def build(sources):
    import py_compile

    for index, source in enumerate(sources):
        path, _ = checked_path(source)
        py_compile.compile(path, cfile=absolute("target/kovra-python-%d.pyc" % index), doraise=True)


def test(arguments):
    import unittest

    folder = arguments[0] if arguments else ""
    start = ROOT if folder == "." else checked_path(folder)[0]
    suite = unittest.defaultTestLoader.discover(start, pattern="test_*.py", top_level_dir=ROOT)
    count = suite.countTestCases()
    print("Kovra unittest cases: %d" % count, flush=True)
    if count == 0:
        sys.exit(2)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


def run(requirements, arguments):
    import runpy

    if any(FLASK_REQUIREMENT.match(text) for text in requirements):
        import flask

        original = flask.Flask.run

        def run_without_reloader(self, *args, **kwargs):
            kwargs["use_reloader"] = False
            kwargs["use_debugger"] = False
            return original(self, *args, **kwargs)

        flask.Flask.run = run_without_reloader
        print(FLASK_NOTICE, flush=True)
    entry = arguments[0] if arguments else ""
    checked_path(entry)
    sys.argv = [entry] + list(arguments[1:])
    runpy.run_path(entry, run_name="__main__")


def main(arguments):
    global ROOT
    if len(arguments) < 4:
        fail("PYTHON_PROJECT_BINDING_INVALID")
    mode, root, binding, requirements_hash = arguments[:4]
    rest = arguments[4:]
    if not os.path.isabs(root) or binding != sha256_text(os.fsencode(root)):
        fail("PYTHON_PROJECT_BINDING_INVALID")
    ROOT = root
    if mode == "install":
        # The installer steps never work in the project folder: the installer takes a requirement
        # that names an existing archive there for a local file, and a module file there could
        # stand in for one of theirs. Every step starts from an empty folder of this install's own.
        folder = tempfile.mkdtemp(prefix="kovra-python-")
        try:
            os.chdir(folder)
            install(root, binding, requirements_hash, read_requirements(requirements_hash))
        finally:
            os.chdir("/")
            shutil.rmtree(folder, ignore_errors=True)
        return
    if mode == "seal":
        # Started by install in its private folder, and stays there.
        seal(binding, requirements_hash, read_requirements(requirements_hash))
        return
    os.chdir(root)
    requirements = read_requirements(requirements_hash)
    verify(binding, requirements_hash, requirements)
    import_executor_modules(mode, requirements)
    sys.path.insert(0, root)
    if mode == "build":
        build(rest)
    elif mode == "test":
        test(rest)
    elif mode == "run":
        run(requirements, rest)
    else:
        fail("PYTHON_ENVIRONMENT_UNKNOWN_OPERATION")


if __name__ == "__main__":
    try:
        main(sys.argv[1:])
    except (ValueError, OSError, ImportError) as error:
        sys.stdout.flush()
        sys.stderr.write("Kovra Python environment: %s\n" % error)
        sys.stderr.flush()
        sys.exit(1)
)kovra_executor";
// clang-format on

}  // namespace

// Hands out a view of the constant above, not a copy. The text has static storage, so the view
// stays valid for the life of the process. This is the bare program, without the "SOURCE=" wrapper
// that build_executor_program puts around it, so a comparison with one form never matches the
// other. The bare form is also what run_seal gives to the environment's own interpreter as a
// single "-c" argument. Linux caps one argument at 128 KiB with 4 KiB pages, which bounds how far
// the text may grow.
std::string_view executor_source() { return kExecutorSource; }

// Builds a two-line Python program that carries its own text: the first line binds the executor's
// source to a variable, the second compiles and runs it. The executor needs that text because its
// install mode starts a second interpreter for the seal step. run_seal looks the text up with
// globals().get("SOURCE") and, if it finds no string there, stops with
// PYTHON_ENVIRONMENT_RECEIPT_FAILED, after the packages are already installed. The seal process
// gets the bare text and has no such variable, which is fine because seal mode never reads it.
std::string build_executor_program() {
  std::string program = "SOURCE=";
  // The JSON escapes of an ASCII text (quotes, backslashes, control characters) are all valid
  // Python string escapes, so the literal reads back as the exact source.
  core::append_json_string(program, kExecutorSource);
  // The leading line break ends the assignment; without it the two statements would run together
  // and Python would reject the program. exec gets no namespace of its own, so the source runs in
  // the globals of the outer program. That makes SOURCE visible to run_seal, and it lets __name__
  // still be "__main__" when this is the interpreter's main program, which the guard at the
  // source's end needs before it calls main. Since the source is compiled separately, a traceback
  // names <kovra-python-runtime> and counts lines from the source's own first line.
  program += "\nexec(compile(SOURCE, '<kovra-python-runtime>', 'exec'))";
  // The result depends on no input, so each call gives the same bytes and one program serves every
  // mode. Mode, root, binding and requirements hash are not part of it: main reads them from
  // sys.argv[1:], in that order, and refuses fewer than four with PYTHON_PROJECT_BINDING_INVALID.
  // The caller therefore has to pass them as separate command-line arguments and never needs to
  // quote a project path into Python code.
  return program;
}

}  // namespace kovra::runtime
