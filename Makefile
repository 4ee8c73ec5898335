# Thin entry points; the build itself is CMake (see CMakePresets.json).
# Every target installs missing Debian packages first, so a fresh machine
# needs nothing else.
SETUP        := bash scripts/setup.sh
CMAKE_FLAGS  ?=
FUZZ_SECONDS ?= 60
JOBS         ?= $(shell nproc)

.PHONY: all setup build test asan demo bench fuzz package clean

all: build

setup:
	@$(SETUP)

build: setup
	cmake --preset default $(CMAKE_FLAGS) >/dev/null
	cmake --build --preset default -j $(JOBS)

test: build
	ctest --preset default -j $(JOBS)

asan: setup
	cmake --preset asan $(CMAKE_FLAGS) >/dev/null
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

demo: build
	bash sim/demo.sh

# The Debian package of the default build: build/vos-updater_<version>_<arch>.deb.
package: build
	cmake --build --preset default --target package

bench: setup
	cmake --preset release $(CMAKE_FLAGS) >/dev/null
	cmake --build --preset release -j $(JOBS)
	bash scripts/bench.sh build-release

fuzz: setup
	cmake --preset fuzz $(CMAKE_FLAGS) >/dev/null
	cmake --build --preset fuzz -j $(JOBS)
	bash scripts/fuzz.sh build-fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build build-asan build-release build-fuzz
