# Convenience wrapper around CMake/Ninja.  Build trees live under build/;
# the default tree collects its executables in build/bin/.
JOBS ?= $(shell nproc)
CMAKE ?= cmake
CMAKE_ARGS ?=

DEFAULT_TREE := build/default
ASAN_TREE := build/asan

.PHONY: all build demo test test-asan bench clean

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

demo: build
	@sh examples/demo.sh $(CURDIR)/build/bin examples/app.txt

bench:
	bench/run

clean:
	rm -rf build
