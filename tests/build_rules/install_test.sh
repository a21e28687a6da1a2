#!/bin/sh
# cmake --install --strip into a scratch DESTDIR, as make install does:
# the programs land in PREFIX/bin without their symbol tables, the manual
# pages in PREFIX/share/man/man1 as they are in doc/.  Then make uninstall
# with the same PREFIX and DESTDIR removes all of it and nothing else.
#
# usage: install_test.sh BUILD_TREE SOURCE_DIR PROGRAM...
set -u
tree=$1
src=$2
shift 2
dest=$(mktemp -d "${TMPDIR:-/tmp}/install-test.XXXXXX") || exit 1
trap 'rm -rf "$dest"' EXIT
prefix=/opt/srvlist-test
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }

DESTDIR=$dest cmake --install "$tree" --strip --prefix "$prefix" >"$dest.log" 2>&1
status=$?
if [ "$status" -ne 0 ]; then
    echo "FAIL: cmake --install exited $status:"; cat "$dest.log"; rm -f "$dest.log"; exit 1
fi
rm -f "$dest.log"

root=$dest$prefix
for p in "$@"; do
    f=$root/bin/$p
    if [ ! -x "$f" ]; then fail "$f: missing or not executable"; continue; fi
    readelf -S "$f" | grep -q '\.symtab' && fail "$f: not stripped (has .symtab)"
    readelf -S "$f" | grep -q '\.debug_info' && fail "$f: not stripped (has .debug_info)"
    page=$src/doc/$p.1
    [ -f "$page" ] || continue   # a page not written yet is not installed either
    cmp -s "$page" "$root/share/man/man1/$p.1" || fail "$root/share/man/man1/$p.1: missing or not doc/$p.1"
done
# Nothing but the programs and their pages.
extra=$(cd "$root" && find . -type f ! -path './bin/*' ! -path './share/man/man1/*.1')
[ -z "$extra" ] || fail "installed beyond bin/ and share/man/man1/: $extra"

# A file of someone else's beside them stays.
echo other >"$root/bin/other-tool"
env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make -s -C "$src" uninstall DESTDIR="$dest" PREFIX="$prefix" >"$dest.log" 2>&1
status=$?
[ "$status" -eq 0 ] || { fail "make uninstall exited $status:"; cat "$dest.log"; }
rm -f "$dest.log"
left=$(cd "$root" && find . -type f ! -path ./bin/other-tool)
[ -z "$left" ] || fail "left after make uninstall: $left"
[ -f "$root/bin/other-tool" ] || fail "make uninstall removed $root/bin/other-tool, which it did not install"

[ "$fails" -eq 0 ] && echo "install: all checks passed"
[ "$fails" -eq 0 ]
