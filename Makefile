# Convenience wrapper around CMake/Ninja.  Build trees live under build/;
# the default tree collects its executables in build/bin/.
JOBS ?= $(shell nproc)
CMAKE ?= cmake
CPACK ?= cpack
CMAKE_ARGS ?=
PREFIX ?= /usr/local
DESTDIR ?=

DEFAULT_TREE := build/default
ASAN_TREE := build/asan
FUZZ_TREE := build/fuzz
FUZZ_SECONDS ?= 60

# Configuring prints only what needs attention (a missing test library).
configure = $(CMAKE) -S . -B $(1) -G Ninja $(2) $(CMAKE_ARGS) >/dev/null
default_configure = $(call configure,$(DEFAULT_TREE),-DSRVLIST_BIN_DIR=$(CURDIR)/build/bin)
# Fails, saying why, when the tree cannot build the whole suite.
require_suite = @if [ -s $(1)/srvlist-missing ]; then \
	echo "make $@: $(1) cannot build the whole suite:" >&2; \
	sed 's/^/  /' $(1)/srvlist-missing >&2; exit 1; fi

.PHONY: all build demo test test-asan install uninstall package bench fuzz clean

all: build

build:
	$(default_configure)
	$(CMAKE) --build $(DEFAULT_TREE) -j $(JOBS)

test:
	$(default_configure)
	$(call require_suite,$(DEFAULT_TREE))
	$(CMAKE) --build $(DEFAULT_TREE) -j $(JOBS)
	ctest --test-dir $(DEFAULT_TREE) --output-on-failure --no-tests=error -j $(JOBS)

# The whole suite again, built with AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan:
	$(call configure,$(ASAN_TREE),-DCMAKE_BUILD_TYPE=Debug -DSRVLIST_SANITIZE=ON -DSRVLIST_BENCH=OFF)
	$(call require_suite,$(ASAN_TREE))
	$(CMAKE) --build $(ASAN_TREE) -j $(JOBS)
	ctest --test-dir $(ASAN_TREE) --output-on-failure --no-tests=error -j $(JOBS)

# Every fuzz target for FUZZ_SECONDS seconds on a copy of its seed corpus
# in the build tree; fails on any finding (kept in build/fuzz/artifacts/).
fuzz:
	CC=clang CXX=clang++ $(call configure,$(FUZZ_TREE),-DSRVLIST_FUZZ=ON)
	$(CMAKE) --build $(FUZZ_TREE) -j $(JOBS) --target fuzz_all
	tests/fuzz/run $(FUZZ_TREE) $(FUZZ_SECONDS) $(JOBS)

# Only the two programs the demo runs: no test library is needed for it.
demo:
	$(default_configure)
	$(CMAKE) --build $(DEFAULT_TREE) -j $(JOBS) --target programs
	@sh examples/demo.sh $(CURDIR)/build/bin examples/app.txt

# srvlist and appsim, stripped, into $(DESTDIR)$(PREFIX)/bin, their manual
# pages into $(DESTDIR)$(PREFIX)/share/man/man1.
install:
	$(default_configure)
	$(CMAKE) --build $(DEFAULT_TREE) -j $(JOBS) --target programs
	DESTDIR='$(DESTDIR)' $(CMAKE) --install $(DEFAULT_TREE) --strip --prefix '$(PREFIX)'

# What install puts, removed again with the same PREFIX and DESTDIR; the
# directories stay, since others may have files there.  No build needed.
INSTALLED := bin/srvlist bin/appsim share/man/man1/srvlist.1 share/man/man1/appsim.1
uninstall:
	@for f in $(INSTALLED); do \
		p='$(DESTDIR)$(PREFIX)'/$$f; \
		if [ -e "$$p" ] || [ -L "$$p" ]; then rm -f "$$p" && echo "-- Removed: $$p" || exit 1; fi; \
	done

# A Debian package of what install puts, under /usr, by CPack: of the
# default tree, the demonstration build (srvlist and appsim), into
# build/default/.  A tree configured against an installed platform makes
# its own, of srvlist alone: cmake --build TREE --target package.
package:
	$(default_configure)
	$(CMAKE) --build $(DEFAULT_TREE) -j $(JOBS) --target programs
	cd $(DEFAULT_TREE) && $(CPACK)

bench:
	bench/run

clean:
	rm -rf build
