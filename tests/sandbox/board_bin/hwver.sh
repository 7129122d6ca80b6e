#!/bin/sh
# Stand-in for the board's hardware-version script, run as hwver.sh; the
# service takes the first line it prints.
#
# Settings: files in the control folder "$0.d", written by the test.
#   output  printed as it is, instead of "HW-SANDBOX-1" and a line feed
#   stderr  printed on standard error
#   status  exit status (default 0)
#   sleep   seconds to hang after printing (a script that never returns)
# Records, in the same folder: calls (one line per run), env-N (the
# environment of run N).
set -u
ctl="$0.d"
mkdir -p "$ctl"
n=$(($(cat "$ctl/calls" 2>/dev/null | wc -l) + 1))
{ for a in "$@"; do printf '%s\0' "$a"; done; echo; } >> "$ctl/calls"
env > "$ctl/env-$n"

if [ -e "$ctl/output" ]; then cat "$ctl/output"; else echo HW-SANDBOX-1; fi
[ ! -e "$ctl/stderr" ] || cat "$ctl/stderr" >&2
[ ! -e "$ctl/sleep" ] || exec sleep "$(cat "$ctl/sleep")"
status=$(cat "$ctl/status" 2>/dev/null)
exit "${status:-0}"
