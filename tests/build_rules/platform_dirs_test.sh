#!/bin/sh
# Configuring against an installed platform checks its directories there
# and then, naming what is missing, instead of failing later in the build
# on a missing atmi.h.
#
# usage: platform_dirs_test.sh SOURCE_DIR CMAKE
set -u
src=$1
cmake=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/platform-dirs-test.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }

mkdir -p "$work/inc" "$work/lib" "$work/partial"
cp "$src/platform/include/atmi.h" "$src/platform/include/fml32.h" "$src/platform/include/tpadm.h" "$work/inc/"
cp "$src/platform/include/atmi.h" "$work/partial/"

# configure EXPECTED-STATUS EXPECTED-TEXT CMAKE-ARG...: a fresh tree each time.
n=0
configure() {
    want_status=$1 want_text=$2
    shift 2
    n=$((n + 1))
    "$cmake" -S "$src" -B "$work/tree$n" -G Ninja -DSRVLIST_TESTS=OFF -DSRVLIST_BENCH=OFF "$@" \
        >"$work/out$n" 2>&1
    status=$?
    if [ "$want_status" = 0 ] && [ "$status" -ne 0 ]; then
        fail "$*: status $status, expected 0:"; cat "$work/out$n"
    elif [ "$want_status" != 0 ] && [ "$status" -eq 0 ]; then
        fail "$*: configured, expected a failure"
    fi
    # CMake wraps long messages: compare with the line breaks folded.
    if [ -n "$want_text" ] && ! tr -s ' \n' ' ' <"$work/out$n" | grep -qF -- "$want_text"; then
        fail "$*: no \"$want_text\" in:"; cat "$work/out$n"
    fi
}

configure 1 "SRVLIST_PLATFORM_INCLUDE_DIR $work/none: no such directory" \
    -DSRVLIST_PLATFORM_INCLUDE_DIR="$work/none" -DSRVLIST_PLATFORM_LIB_DIR="$work/lib"
configure 1 "SRVLIST_PLATFORM_LIB_DIR $work/none: no such directory" \
    -DSRVLIST_PLATFORM_INCLUDE_DIR="$work/inc" -DSRVLIST_PLATFORM_LIB_DIR="$work/none"
configure 1 "SRVLIST_PLATFORM_INCLUDE_DIR $work/partial: no fml32.h tpadm.h there" \
    -DSRVLIST_PLATFORM_INCLUDE_DIR="$work/partial" -DSRVLIST_PLATFORM_LIB_DIR="$work/lib"
configure 1 "only one is set (INCLUDE_DIR \"$work/inc\", LIB_DIR \"\")" \
    -DSRVLIST_PLATFORM_INCLUDE_DIR="$work/inc"
configure 1 "only one is set (INCLUDE_DIR \"\", LIB_DIR \"$work/lib\")" \
    -DSRVLIST_PLATFORM_LIB_DIR="$work/lib"
configure 0 "" \
    -DSRVLIST_PLATFORM_INCLUDE_DIR="$work/inc" -DSRVLIST_PLATFORM_LIB_DIR="$work/lib"

[ "$fails" -eq 0 ] && echo "platform directories: all checks passed"
[ "$fails" -eq 0 ]
