# make demo : set up (apt, pip into .venv), build, run the example
# make test : set up, build, C++ tests (plain and ASan+UBSan), pytest, then a
#             bounded fuzz run
# make fuzz : build every fuzz/*_fuzz.cpp with clang and libFuzzer and run each
#             for FUZZ_SECONDS from its generated seed corpus
SHELL := /bin/bash
VENV := .venv
PY := $(CURDIR)/$(VENV)/bin/python
JOBS := $(shell nproc)
APT_PKGS := libtbb-dev libgtest-dev googletest clang libclang-rt-dev
export PATH := $(CURDIR)/$(VENV)/bin:$(PATH)
CMAKE_COMMON := -G Ninja -DTQ_BUILD_TESTS=ON -DTQ_BUILD_BENCH=ON -DTQ_WERROR=ON
FUZZ_SECONDS ?= 30
FUZZ_DIR := build/fuzz

.PHONY: setup apt venv demo-deps demo test build cpp-test asan-test py-install py-test fuzz bench clean

setup: apt venv

apt:
	@missing=""; for p in $(APT_PKGS); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  SUDO=""; [ "$$(id -u)" -eq 0 ] || SUDO=sudo; \
	  echo "installing:$$missing"; \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing; \
	fi

venv: $(VENV)/.stamp

$(VENV)/.stamp: requirements-dev.txt
	python3 -m venv $(VENV)
	$(VENV)/bin/pip install -q --upgrade pip
	$(VENV)/bin/pip install -q -r requirements-dev.txt
	touch $@

build: setup
	cmake -S . -B build/release $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release
	cmake --build build/release -j $(JOBS)

cpp-test: build
	python3 tools/check_layers.py
	python3 tools/check_isolation.py --self-test
	python3 tools/check_isolation.py
	python3 tools/check_static_guards.py --self-test
	python3 tools/check_static_guards.py build/release
	ctest --test-dir build/release --output-on-failure -j $(JOBS)

asan-test: setup
	cmake -S . -B build/asan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTQ_SANITIZE=ON
	cmake --build build/asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 LSAN_OPTIONS=suppressions=$(CURDIR)/tools/lsan.supp \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir build/asan --output-on-failure -j $(JOBS)

# pip's build runs `cmake --build`, which takes its job count from
# CMAKE_BUILD_PARALLEL_LEVEL (without it ninja runs one job per core, plus 2).
py-install: setup
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PY) -m pip install -q --no-build-isolation $(PIP_WERROR) .

# The extension as installed: the objects linked into it and its core, read
# in the build folder of pip's build, against the test switches that the
# release build of the core tells from its test build.
py-test: py-install build
	python3 tools/check_static_guards.py --installed $(PY) build/release
	$(PY) -m pytest -q py/tests

# The builds that make test runs treat warnings as errors.
test: PIP_WERROR := --config-settings=cmake.define.TQ_WERROR=ON
test: cpp-test asan-test fuzz py-test

# Each target starts from its seeds (written anew by fuzz_seeds) plus
# whatever earlier runs left in its corpus; a crash, a leak, a timeout or an
# allocation over the limit fails the run and leaves the input under
# $(FUZZ_DIR)/artifacts/.
fuzz: apt
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTQ_BUILD_FUZZ=ON -DTQ_WERROR=ON
	cmake --build $(FUZZ_DIR) -j $(JOBS)
	rm -rf $(FUZZ_DIR)/seeds && $(FUZZ_DIR)/fuzz/fuzz_seeds $(FUZZ_DIR)/seeds
	@set -e; mkdir -p $(FUZZ_DIR)/artifacts; \
	for t in $(FUZZ_DIR)/fuzz/*_fuzz; do \
	  n=$$(basename $$t _fuzz); mkdir -p $(FUZZ_DIR)/corpus/$$n; \
	  seeds=""; [ -d $(FUZZ_DIR)/seeds/$$n ] && seeds=$(FUZZ_DIR)/seeds/$$n; \
	  echo "== fuzz $$n for $(FUZZ_SECONDS)s"; \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $$t -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
	    -print_final_stats=1 -artifact_prefix=$(FUZZ_DIR)/artifacts/$$n- \
	    $(FUZZ_DIR)/corpus/$$n $$seeds 2>$(FUZZ_DIR)/$$n.log \
	    || { tail -n 60 $(FUZZ_DIR)/$$n.log; exit 1; }; \
	  tail -n 12 $(FUZZ_DIR)/$$n.log; \
	done

# The example's data sets ship inside scikit-learn; the tests do not need it.
demo-deps: $(VENV)/.demo-stamp

$(VENV)/.demo-stamp: $(VENV)/.stamp
	$(VENV)/bin/pip install -q scikit-learn
	touch $@

demo: py-install demo-deps
	$(PY) examples/quickstart.py

bench: build
	@for b in build/release/bench/*_bench; do [ -x "$$b" ] && { echo "== $$b"; "$$b"; }; done; true

clean:
	rm -rf build
