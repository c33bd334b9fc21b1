# velmora: `make demo` and `make test` do everything on a fresh machine.
SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
PYTEST_ARGS ?=
# The CMake build folder scikit-build-core uses (pyproject.toml's build-dir); kept
# between builds, so rebuilds are incremental.
BUILD_DIR := build/release
# Compiler cache hits across checkouts of the project (worktrees, CI clones).
export CCACHE_BASEDIR ?= $(CURDIR)
# What the installed package is built from: a change to any of these reinstalls it.
SOURCES := $(shell find engine bindings velmora tools cmake bench tests/engine -type f \
             -not -path '*/__pycache__/*' -not -name '*.pyc' 2>/dev/null) \
           CMakeLists.txt pyproject.toml
INSTALLED := $(VENV)/.installed

.PHONY: setup build test test-cpp test-py demo bench fuzz clean

$(VENV)/.setup-done: scripts/setup
	scripts/setup

setup: $(VENV)/.setup-done

# Builds libvelmora, the extension modules and the tools through scikit-build-core and
# installs the package into the venv, only when a source changed since the last install.
$(INSTALLED): $(VENV)/.setup-done $(SOURCES)
	$(PY) -m pip install --no-build-isolation --no-deps -q .
	touch $@

build: $(INSTALLED)

test: build
	$(MAKE) --no-print-directory test-cpp test-py

test-cpp: $(INSTALLED)
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j4

# Run from the tests folder with the venv's pytest, so that the installed package is
# imported, never the source tree. The test files are spread over parallel workers (whole
# files, so each module's shared setup runs once): one worker a processor this process may
# use, at most 4; PYTEST_WORKERS=0 runs them in this process.
PYTEST_WORKERS ?= $(shell python3 -c 'import os; print(min(4, len(os.sched_getaffinity(0))))')
# numpy's and scipy's BLAS start a thread for every processor in every worker. With each
# processor already running a worker, those threads only wait for one another (a product of
# a million rows by 3 by 3 took 13 times as long on two busy processors). So each worker's
# BLAS gets its share of the processors, at least one; a value the caller sets is kept.
BLAS_THREADS ?= $(shell python3 -c 'import os; n, w = len(os.sched_getaffinity(0)), $(PYTEST_WORKERS); print(max(1, n // w) if w > 0 else n)')
test-py: $(INSTALLED)
	OPENBLAS_NUM_THREADS=$${OPENBLAS_NUM_THREADS:-$(BLAS_THREADS)} $(VENV)/bin/pytest -q -n $(PYTEST_WORKERS) --dist loadfile $(PYTEST_ARGS) tests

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
	rm -rf build $(INSTALLED)
