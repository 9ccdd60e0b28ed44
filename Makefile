# The two entry points: `make run` builds and starts the application, `make test` builds and runs
# every test. Each target first installs what it needs, and only that (`scripts/install-deps.sh
# <target>`); `make deps` installs what all of them need.
.PHONY: run test deps release bench fuzz demo

deps:
	@bash scripts/install-deps.sh

# A user's build: warnings are shown but do not stop it (CI builds the same preset with them as errors).
# `run` and `demo` build the programs they start and leave the benchmarks out, so they need no
# benchmark library; `release` builds everything the preset holds, benchmarks too.
CONFIGURE_RELEASE = cmake --preset release -DKOVRA_WARNINGS_AS_ERRORS=OFF
BUILD_RELEASE = cmake --build --preset release -j$$(nproc)

release:
	@bash scripts/install-deps.sh release
	@$(CONFIGURE_RELEASE) -DKOVRA_BENCH=ON >/dev/null
	@$(BUILD_RELEASE)

run:
	@bash scripts/install-deps.sh run
	@$(CONFIGURE_RELEASE) -DKOVRA_BENCH=OFF >/dev/null
	@$(BUILD_RELEASE) --target kovra-desktop
	@./build/release/app/kovra-desktop

# Trying the application without a Kovra service: builds the application and the loopback fixture
# service (release preset, no test build), then serves the fixture's full-turn scenario on
# http://127.0.0.1:8765 until Ctrl+C. Start the application beside it with `make run`.
demo:
	@bash scripts/install-deps.sh demo
	@$(CONFIGURE_RELEASE) -DKOVRA_BENCH=OFF >/dev/null
	@$(BUILD_RELEASE) --target kovra-desktop kovra-fixture-service
	@./build/release/tests/fixture_service/kovra-fixture-service --scenario full-turn --port 8765

test:
	@bash scripts/install-deps.sh test
	@bash scripts/run-tests.sh

# The window benchmarks run on a private virtual display (and the stream page with a keyring for its
# keys), so that `make bench` gives every figure on a machine without a desktop too.
bench:
	@bash scripts/install-deps.sh bench
	@$(CONFIGURE_RELEASE) -DKOVRA_BENCH=ON >/dev/null
	@$(BUILD_RELEASE)
	@for b in build/release/bench/bench_*; do \
	  [ -x "$$b" ] || continue; echo "== $$b"; \
	  case "$$b" in \
	    *bench_stream_page) tests/wrappers/with-display.sh tests/wrappers/with-keyring.sh "$$b" ;; \
	    *bench_startup|*bench_shell|*bench_idle_window) tests/wrappers/with-display.sh "$$b" ;; \
	    *) "$$b" ;; \
	  esac; \
	done

# Fuzz targets (clang 16 with libFuzzer), each run FUZZ_SECONDS (default 60) from its seed corpus.
fuzz:
	@bash scripts/install-deps.sh fuzz
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j$$(nproc) --target fuzz
	@bash scripts/fuzz.sh $${FUZZ_SECONDS:-60}
