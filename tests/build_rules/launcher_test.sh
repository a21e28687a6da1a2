#!/bin/sh
# The link launcher of the static srvlist drops glibc's getaddrinfo note and
# nothing else.  A real static link shows that the note's wording is still
# the one the launcher knows (else the note would come back on every build);
# a scripted linker shows what is kept around it and that the status is the
# link's.
#
# usage: launcher_test.sh LAUNCHER CXX
set -u
launcher=$1
cxx=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/launcher-test.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }

cat >"$work/lookup.cpp" <<'SRC'
#include <netdb.h>
int main() {
    addrinfo *ai = nullptr;
    return getaddrinfo("127.0.0.1", "1", nullptr, &ai);
}
SRC
"$cxx" -c "$work/lookup.cpp" -o "$work/lookup.o" || { echo "FAIL: cannot compile"; exit 1; }

# The premise: without the launcher the static link prints the note.
"$cxx" -static "$work/lookup.o" -o "$work/plain" 2>"$work/plain.err"
grep -q "warning: Using 'getaddrinfo' in statically linked applications" "$work/plain.err" ||
    fail "a static link no longer prints the getaddrinfo note; the launcher may be dropped"

sh "$launcher" "$cxx" -static "$work/lookup.o" -o "$work/quiet" >"$work/quiet.out" 2>"$work/quiet.err"
status=$?
[ "$status" -eq 0 ] || fail "launched static link exited $status"
[ -x "$work/quiet" ] || fail "launched static link wrote no program"
if [ -s "$work/quiet.out" ] || [ -s "$work/quiet.err" ]; then
    fail "launched static link printed:"; cat "$work/quiet.out" "$work/quiet.err"
fi

# A link that fails keeps its messages and its status.
printf 'int f();\nint main() { return f(); }\n' >"$work/undef.cpp"
sh "$launcher" "$cxx" "$work/undef.cpp" -o "$work/undef" 2>"$work/undef.err"
status=$?
[ "$status" -ne 0 ] || fail "a failing link exited 0 through the launcher"
grep -q "undefined reference to .f()" "$work/undef.err" || fail "the undefined reference was dropped"

# Scripted linker output: each note goes with the context line naming its
# function; a context shared with another message stays; look-alikes stay.
note="warning: Using 'getaddrinfo' in statically linked applications requires at runtime the shared libraries from the glibc version used for linking"
cat >"$work/linker" <<SCRIPT
cat >&2 <<'OUT'
/usr/bin/ld: libwsc.a(wsc.cpp.o): in function \`resolve()':
wsc.cpp:(.text+0x3f6): $note
/usr/bin/ld: libx.a(x.o): in function \`g()':
x.c:9: $note
x.c:12: warning: the \`gets' function is dangerous and should not be used.
/usr/bin/ld: liby.a(y.o): in function \`h()':
y.c:3: undefined reference to \`k'
y.c:4: $note
/usr/bin/ld: warning: Using 'getaddrinfo' in statically linked applications requires at runtime
$note (and more)
collect2: error: ld returned 1 exit status
OUT
echo "to stdout"
exit 3
SCRIPT
cat >"$work/expected" <<OUT
/usr/bin/ld: libx.a(x.o): in function \`g()':
x.c:12: warning: the \`gets' function is dangerous and should not be used.
/usr/bin/ld: liby.a(y.o): in function \`h()':
y.c:3: undefined reference to \`k'
/usr/bin/ld: warning: Using 'getaddrinfo' in statically linked applications requires at runtime
$note (and more)
collect2: error: ld returned 1 exit status
OUT
sh "$launcher" sh "$work/linker" >"$work/out" 2>"$work/err"
status=$?
[ "$status" -eq 3 ] || fail "scripted link: status $status, expected 3"
[ "$(cat "$work/out")" = "to stdout" ] || fail "scripted link: standard output changed"
if ! cmp -s "$work/expected" "$work/err"; then
    fail "scripted link: standard error differs:"; diff "$work/expected" "$work/err"
fi

[ "$fails" -eq 0 ] && echo "launcher: all checks passed"
[ "$fails" -eq 0 ]
