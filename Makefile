# Pegelwerk: plain `make` installs what a fresh Debian 12 needs and builds everything
# (program, tests, benchmarks and the tools under build/bench/) in Release.
#
# Instrumented builds, each in a folder of its own:
#   make fuzz           the fuzz targets (clang, libFuzzer, ASan + UBSan) in build-fuzz, each run
#                       for FUZZ_SECONDS (60); findings go to build-fuzz/fuzz-findings (tests/fuzz/README.md)
#   make fuzz-build     those targets built only, not run (CI builds them so that clang keeps compiling them)
#   make test-sanitize  everything with ASan + UBSan in build-sanitize, and the whole test suite there
#   make test-tsan      everything with ThreadSanitizer in build-tsan, and the tests of the engine
#                       and the shell there (batch, job threads and pw_batch included)

SHELL := /bin/bash

BUILD_DIR ?= build
FUZZ_BUILD_DIR ?= build-fuzz
SANITIZE_BUILD_DIR ?= build-sanitize
TSAN_BUILD_DIR ?= build-tsan
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
# Targets to fuzz (names of tests/fuzz/targets/*.cpp); empty: all of them.
FUZZ_TARGETS ?=
# The virtual-display tests start the program, which holds a machine-wide single-instance
# lock: they run one at a time, under this lock file.
XVFB_LOCK ?= /tmp/pegelwerk-xvfb.lock

# Installation: `make install` puts the programs and their files below PREFIX (default
# /usr/local), inside DESTDIR when given; `make package` builds the Debian package
# build/pegelwerk_<version>_amd64.deb, which installs them below /usr.
PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: all deps configure build test bench run install package clean fuzz fuzz-build test-sanitize test-tsan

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

install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD_DIR) --prefix "$(PREFIX)"

package: build
	cd $(BUILD_DIR) && cpack -G DEB

# Starts the program (build/bin/pegelwerk, with its web view helper beside it).
run: build
	$(BUILD_DIR)/bin/pegelwerk

fuzz-build: deps
	cmake -S . -B $(FUZZ_BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DPW_FUZZ=ON
	cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS) --target pw_fuzz_targets

fuzz: fuzz-build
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

# The tests of the engine and of the shell, job threads and pw_batch included, but not those
# on a virtual display (each test folder's tests carry their executable's name, test_engine_*
# or test_app_*, as their label). A report makes the process end with an error, so it
# fails its test; cmake/sanitizers/tsan.supp lists what is not ours, each with its reason.
# Left out: the codec test that compares NaN payloads bit for bit (a NaN gain on NaN samples)
# with JUCE's own gain, which keeps one operand's payload or the other's as the compiler orders
# the multiplication, and the instrumented build orders it differently; no thread is involved.
TSAN_EXCLUDED := ^PcmSampleCodec\.ApplyGainLeavesTheBytesOfDecodeGainAndEncode$$

test-tsan: deps
	cmake -S . -B $(TSAN_BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPW_TSAN=ON
	cmake --build $(TSAN_BUILD_DIR) -j $(JOBS)
	. cmake/sanitizers/env.sh && cd $(TSAN_BUILD_DIR) && \
		ctest --output-on-failure -j $(JOBS) -L '^test_' -E '$(TSAN_EXCLUDED)'

clean:
	rm -rf $(BUILD_DIR) $(FUZZ_BUILD_DIR) $(SANITIZE_BUILD_DIR) $(TSAN_BUILD_DIR)
