# Pegelwerk: plain `make` installs what a fresh Debian 12 needs and builds everything
# (program, tests, benchmarks and the tools under build/bench/) in Release.

BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps configure build test bench run clean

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

clean:
	rm -rf $(BUILD_DIR)
