# Pegelwerk: plain `make` installs what a fresh Debian 12 needs and builds everything
# (program, tests, benchmarks and the tools under build/bench/) in Release.
#
# Instrumented builds, each in a folder of its own:
#   make fuzz           the fuzz targets (clang, libFuzzer, ASan + UBSan) in build-fuzz, each run
#                       for FUZZ_SECONDS (60); findings go to build-fuzz/fuzz-findings (tests/fuzz/README.md)
#   make test-sanitize  everything with ASan + UBSan in build-sanitize, and the whole test suite there

SHELL := /bin/bash

BUILD_DIR ?= build
FUZZ_BUILD_DIR ?= build-fuzz
SANITIZE_BUILD_DIR ?= build-sanitize
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
# Targets to fuzz (names of tests/fuzz/targets/*.cpp); empty: all of them.
FUZZ_TARGETS ?=
# The virtual-display tests start the program, which holds a machine-wide single-instance
# lock: they run one at a time, under this lock file.
XVFB_LOCK ?= /tmp/pegelwerk-xvfb.lock

.PHONY: all deps configure build test bench run clean fuzz test-sanitize

all: build

deps:
	bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

bench: build
	bash bench/run.sh $(BUILD_DIR)

# Starts the program (build/bin/pegelwerk, with its web view helper beside it).
run: build
	$(BUILD_DIR)/bin/pegelwerk

fuzz: deps
	cmake -S . -B $(FUZZ_BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DPW_FUZZ=ON
	cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS) --target pw_fuzz_targets
	FUZZ_SECONDS=$(FUZZ_SECONDS) bash tests/fuzz/run-fuzzers.sh $(FUZZ_BUILD_DIR) $(FUZZ_TARGETS)

# Everything but the virtual-display tests in parallel, then those one at a time. Those show
# windows: JUCE's window titles reach libX11 code without frame pointers, and only the slow
# unwinder finds the JUCE frame that lsan.supp names in such a stack.
test-sanitize: deps
	cmake -S . -B $(SANITIZE_BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPW_SANITIZE=ON
	cmake --build $(SANITIZE_BUILD_DIR) -j $(JOBS)
	. cmake/sanitizers/env.sh && cd $(SANITIZE_BUILD_DIR) && \
		ctest --output-on-failure -j $(JOBS) -E '^app_xvfb'
	PW_ASAN_OPTIONS=fast_unwind_on_malloc=0 && . cmake/sanitizers/env.sh && cd $(SANITIZE_BUILD_DIR) && \
		flock $(XVFB_LOCK) ctest --output-on-failure -R '^app_xvfb'

clean:
	rm -rf $(BUILD_DIR) $(FUZZ_BUILD_DIR) $(SANITIZE_BUILD_DIR)
