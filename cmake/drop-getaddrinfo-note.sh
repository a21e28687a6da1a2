#!/bin/sh
# Link launcher for the statically linked srvlist: runs the link command it
# is given and passes the linker's output through, but for one note.
#
# glibc's libc.a marks getaddrinfo with a link-time warning: a static
# program that resolves through an NSS module other than files and dns
# needs the shared libraries of the same glibc at run time.  srvlist is
# static on purpose (src/CMakeLists.txt says why) and its README says what
# that means for name lookups, so the note would only repeat on every build
# and teach the eye to skip warnings.  Exactly that line is dropped, with
# the "in function" line before it that only says where the call is; every
# other line is kept, and the exit status is the link's.
#
# usage: drop-getaddrinfo-note.sh LINK-COMMAND...
log=$(mktemp "${TMPDIR:-/tmp}/srvlist-link.XXXXXX") || exit 1
trap 'rm -f "$log"' EXIT
trap 'exit 1' INT TERM HUP
"$@" 2>"$log"
status=$?
# ld names a function once for all the messages that follow about it: a
# context line is held until its next line shows whether it belongs to the
# note, and is given back if another message from the same function follows.
awk '
BEGIN {
	note = ": warning: Using '\''getaddrinfo'\'' in statically linked applications" \
	    " requires at runtime the shared libraries from the glibc version used for linking"
}
/: in function .*:$/ { if (held != "") print held; held = $0; owed = ""; next }
length($0) >= length(note) && substr($0, length($0) - length(note) + 1) == note {
	if (held != "") owed = held
	held = ""
	next
}
{
	if (held != "") print held
	else if (owed != "") print owed
	held = ""; owed = ""
	print
}
END { if (held != "") print held }
' "$log" >&2 || cat "$log" >&2
exit "$status"
