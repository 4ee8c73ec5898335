# Thin entry points; the build itself is CMake (see CMakePresets.json).
# Every target installs missing Debian packages first, so a fresh machine
# needs nothing else.
SETUP        := bash scripts/setup.sh
CMAKE_FLAGS  ?=
FUZZ_SECONDS ?= 60
FUZZ_RUNS    ?= -1
JOBS         ?= $(shell nproc)

.PHONY: all setup build test asan demo bench fuzz package clean \
        campaign killpoints faults hostile race races durability links valgrind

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
	bash scripts/fuzz.sh build-fuzz $(FUZZ_SECONDS) $(FUZZ_RUNS)

# The reliability campaign in its full form; make test runs the short forms.
# Each prints its figures (points, rounds, names, links, findings).
killpoints: build
	VOS_CAMPAIGN_FULL=1 build/bin/killpoints_test
faults: build
	VOS_CAMPAIGN_FULL=1 build/bin/faults_test
hostile: build
	VOS_CAMPAIGN_FULL=1 build/bin/hostile_names_test
race: build
	VOS_CAMPAIGN_FULL=1 build/bin/bootlock_race_test
durability: build
	VOS_CAMPAIGN_FULL=1 build/bin/durability_test
links: build
	VOS_CAMPAIGN_FULL=1 build/bin/planted_links_test --gtest_filter='PlantedLinks.*'
races: build
	VOS_CAMPAIGN_FULL=1 build/bin/planted_links_test --gtest_filter='Racers.*'
valgrind: build
	bash scripts/valgrind.sh build
campaign: killpoints faults hostile race races durability links valgrind

clean:
	rm -rf build build-asan build-release build-fuzz
