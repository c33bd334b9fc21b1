# velmora: `make demo` and `make test` do everything on a fresh machine.
SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
PYTEST_ARGS ?=
# Compiler cache hits across checkouts of the project (worktrees, CI clones).
export CCACHE_BASEDIR ?= $(CURDIR)

.PHONY: setup build test test-cpp test-py demo bench fuzz clean

$(VENV)/.setup-done: scripts/setup
	scripts/setup

setup: $(VENV)/.setup-done

# Builds libvelmora, the extension modules and the tools through scikit-build-core and
# installs the package into the venv. The CMake build folder is kept, so rebuilds are
# incremental (and ccache makes clean rebuilds cheap).
build: setup
	$(PY) -m pip install --no-build-isolation --no-deps -q .

test: build
	$(MAKE) --no-print-directory test-cpp test-py

test-cpp:
	ctest --test-dir "$$(scripts/builddir)" --output-on-failure -j4

# Run from the tests folder with the venv's pytest, so that the installed package is
# imported, never the source tree.
test-py:
	$(VENV)/bin/pytest -q $(PYTEST_ARGS) tests

demo: build
	$(PY) scripts/demo.py

bench: build
	scripts/setup --bench
	$(PY) bench/run.py

# The readers of untrusted files under libFuzzer with AddressSanitizer and UBSan (clang):
# replays tests/data/fuzz-regressions/, then runs each target FUZZ_SECONDS from a seed
# corpus made by simflight; a crashing input is kept in the regressions folder.
FUZZ_SECONDS ?= 60
fuzz: build
	scripts/setup --fuzz
	scripts/fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build
