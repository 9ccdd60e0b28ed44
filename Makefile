# The two entry points: `make run` builds and starts the application, `make test` builds and runs
# every test. Both install what is missing first.
.PHONY: run test deps release bench

deps:
	@bash scripts/install-deps.sh

release: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j$$(nproc)

run: release
	@./build/release/app/kovra-desktop

test: deps
	@bash scripts/run-tests.sh

bench: release
	@for b in build/release/bench/bench_*; do [ -x "$$b" ] && echo "== $$b" && "$$b"; done
