# Convenience wrapper around CMake/Ninja.  Build trees live under build/;
# the default tree collects its executables in build/bin/.
JOBS ?= $(shell nproc)
CMAKE ?= cmake
CMAKE_ARGS ?=

DEFAULT_TREE := build/default
ASAN_TREE := build/asan
FUZZ_TREE := build/fuzz
FUZZ_SECONDS ?= 60

.PHONY: all build demo test test-asan bench fuzz clean

all: build

build:
	$(CMAKE) -S . -B $(DEFAULT_TREE) -G Ninja -DSRVLIST_BIN_DIR=$(CURDIR)/build/bin $(CMAKE_ARGS) >/dev/null
	$(CMAKE) --build $(DEFAULT_TREE) -j $(JOBS)

test: build
	ctest --test-dir $(DEFAULT_TREE) --output-on-failure -j $(JOBS)

# The whole suite again, built with AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan:
	$(CMAKE) -S . -B $(ASAN_TREE) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSRVLIST_SANITIZE=ON -DSRVLIST_BENCH=OFF $(CMAKE_ARGS) >/dev/null
	$(CMAKE) --build $(ASAN_TREE) -j $(JOBS)
	ctest --test-dir $(ASAN_TREE) --output-on-failure -j $(JOBS)

# Every fuzz target for FUZZ_SECONDS seconds on a copy of its seed corpus
# in the build tree; fails on any finding (kept in build/fuzz/artifacts/).
fuzz:
	CC=clang CXX=clang++ $(CMAKE) -S . -B $(FUZZ_TREE) -G Ninja -DSRVLIST_FUZZ=ON $(CMAKE_ARGS) >/dev/null
	$(CMAKE) --build $(FUZZ_TREE) -j $(JOBS) --target fuzz_all
	tests/fuzz/run $(FUZZ_TREE) $(FUZZ_SECONDS) $(JOBS)

demo: build
	@sh examples/demo.sh $(CURDIR)/build/bin examples/app.txt

bench:
	bench/run

clean:
	rm -rf build
