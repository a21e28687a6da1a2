#!/usr/bin/env bash
# The examples of README.md and of appsim(1) run as a reader pasting them
# runs them: each document's in order, in one fresh shell (an empty
# environment, the built programs first on PATH, HOME and TMPDIR in a
# directory of its own, descriptors 0-2 only, stdin /dev/null), in an
# empty directory holding only a copy of examples/; once in sh and once
# in bash, the shells a reader may paste them into.  What each step prints, stdout and stderr
# together, must be what the document shows, with the ports of loopback
# addresses left out of the comparison; each step must exit 0.
#
# A step is, in README.md, a ```sh block (commands only, as pasted) and
# what it prints the ```text block that follows its closing fence on the
# next line, if one does; in appsim(1), a "$ " line of a literal block of
# EXAMPLES, with the lines that continue it after a trailing backslash,
# and what it prints the lines up to the next "$ " line.
#
# Each shell runs in a session of its own under a deadline; whatever it
# leaves running when it ends fails the test and is killed.
#
# usage: examples_test.sh SOURCE_DIR BIN_DIR
set -u
src=$1
bin=$2
deadline=60

work=$(mktemp -d "${TMPDIR:-/tmp}/doc-examples.XXXXXX") || exit 2
trap 'rm -rf "$work"' EXIT
status=0

# steps KIND FILE DIR: writes DIR/run.sh, which runs the steps, and
# DIR/expected.N, what step N shows; prints the number of steps.
steps() {
	awk -v kind="$1" -v dir="$3" '
	function step_begin() {
		n++
		printf "echo %d >\"$__w/at\"\n{\n", n >run
		printf "" >(dir "/expected." n)
	}
	function step_end() {
		printf "\n} >\"$__w/out.%d\" 2>&1\necho $? >\"$__w/status.%d\"\n", n, n >run
		close(dir "/expected." n)
	}
	function out(line) { print line >>(dir "/expected." n) }
	function bad(why) { printf "%s:%d: %s\n", FILENAME, FNR, why >"/dev/stderr"; err = 1 }
	# The text of a roff line as the page shows it: \e is a backslash,
	# \& nothing; any other escape is not read here.
	function unroff(line,   r, c) {
		r = ""
		while ((c = index(line, "\\")) > 0) {
			r = r substr(line, 1, c - 1)
			if (substr(line, c + 1, 1) == "e") r = r "\\"
			else if (substr(line, c + 1, 1) != "&") bad("an escape the test cannot read: " substr(line, c, 2))
			line = substr(line, c + 2)
		}
		return r line
	}
	BEGIN { run = dir "/run.sh"; printf "" >run }
	kind == "md" && state == "" && /^```sh[ \t]*$/ { state = "sh"; step_begin(); next }
	kind == "md" && state == "sh" && /^```[ \t]*$/ { step_end(); state = "after"; next }
	kind == "md" && state == "sh" { print >run; next }
	kind == "md" && state == "after" && /^```text[ \t]*$/ { state = "text"; next }
	kind == "md" && state == "after" && /^```sh[ \t]*$/ { state = "sh"; step_begin(); next }
	kind == "md" && state == "after" { state = "" }
	kind == "md" && state == "text" && /^```[ \t]*$/ { state = ""; next }
	kind == "md" && state == "text" { out($0); next }

	kind == "roff" && /^\.Sh / { examples = ($0 ~ /^\.Sh EXAMPLES[ \t]*$/) }
	kind == "roff" && examples && /^\.Bd -literal/ { literal = 1; next }
	kind == "roff" && literal && /^\.Ed/ {
		if (cmd) step_end()
		literal = 0; cmd = 0; next
	}
	kind == "roff" && literal {
		line = unroff($0)
		if (more) {
			print line >run
			more = (line ~ /\\$/)
		} else if (substr(line, 1, 2) == "$ ") {
			if (cmd) step_end()
			step_begin(); cmd = 1
			print substr(line, 3) >run
			more = (line ~ /\\$/)
		} else if (cmd) {
			out(line)
		} else {
			bad("output before any command")
		}
	}
	END {
		if (state == "sh" || state == "text" || literal) bad("a block that does not end")
		if (err) exit 2
		print n
	}' "$2"
}

# loopback_ports: the ports of 127.0.0.1 and [::1] addresses as PORT.
loopback_ports() {
	sed -e 's/127\.0\.0\.1:[0-9][0-9]*/127.0.0.1:PORT/g' -e 's/\[::1\]:[0-9][0-9]*/[::1]:PORT/g' "$1"
}

# examples KIND DOCUMENT SHELL
examples() {
	name="$2 ($3)"
	dir=$work/$(echo "$2-$3" | tr / _)
	mkdir -p "$dir/home" "$dir/tmp" "$dir/cwd" || return 2
	cp -R "$src/examples" "$dir/cwd/examples" || return 2
	count=$(steps "$1" "$src/$2" "$dir") || { echo "$name: its examples cannot be read" >&2; return 1; }
	if [ "$count" -eq 0 ]; then
		echo "$name: no examples found" >&2
		return 1
	fi

	# The shell's session: setsid does not fork here (a child of a shell
	# without job control leads no process group), so its pid is the
	# session's and the process group's, which timeout signals as a whole.
	(
		cd "$dir/cwd" || exit 2
		for fd in /proc/self/fd/*; do
			fd=${fd##*/}
			[ "$fd" -gt 2 ] && eval "exec $fd>&-" 2>/dev/null
		done
		exec setsid timeout -k 5 "$deadline" env -i PATH="$bin:/usr/bin:/bin" \
			HOME="$dir/home" TMPDIR="$dir/tmp" __w="$dir" "$3" "$dir/run.sh" \
			</dev/null >"$dir/shell.out" 2>&1
	) &
	group=$!
	wait "$group"
	rc=$?
	failed=0
	if kill -0 "-$group" 2>/dev/null; then
		echo "$name: its examples left processes running (killed now)" >&2
		kill -KILL "-$group" 2>/dev/null
		failed=1
	fi
	if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
		echo "$name: the examples did not end within $deadline s, at step $(cat "$dir/at" 2>/dev/null)" >&2
		failed=1
	elif [ "$rc" -ne 0 ] || [ -s "$dir/shell.out" ]; then
		echo "$name: the shell exited $rc, saying:" >&2
		cat "$dir/shell.out" >&2
		failed=1
	fi

	i=1
	while [ "$i" -le "$count" ]; do
		if [ ! -f "$dir/status.$i" ]; then
			echo "$name: example step $i did not run" >&2
			failed=1
			break
		fi
		if [ "$(cat "$dir/status.$i")" != 0 ]; then
			echo "$name: example step $i exited $(cat "$dir/status.$i")" >&2
			failed=1
		fi
		loopback_ports "$dir/expected.$i" >"$dir/want"
		loopback_ports "$dir/out.$i" >"$dir/got"
		if ! cmp -s "$dir/want" "$dir/got"; then
			echo "$name: example step $i printed other than the document shows:" >&2
			diff -u "$dir/want" "$dir/got" | sed -e '1s/.*/--- shown/' -e '2s/.*/+++ printed/' >&2
			failed=1
		fi
		i=$((i + 1))
	done
	[ "$failed" -eq 0 ] && echo "$name: $count example steps ran as shown"
	return "$failed"
}

for shell in sh bash; do
	examples md README.md "$shell" || status=1
	examples roff doc/appsim.1 "$shell" || status=1
done
exit "$status"
