#!/bin/sh
# Stand-in for the board's upgrade script, run as
#   systemUpgrade.sh upgrade all IMAGE
# A board's writes IMAGE and restarts the board, so it returns only when the
# installation failed.
#
# Settings: files in the control folder "$0.d", written by the test.
#   hold         wait while it exists (at most 60 s)
#   status       exit status (default 1)
#   install_log  check IMAGE, add a line saying what would be installed to
#                the file it names, then wait for a restart that never comes
# Records, in the same folder: calls (one line per run, each argument
# NUL-ended), env-N (the environment of run N), overlap (runs that began
# while another was running).
set -u
ctl="$0.d"
mkdir -p "$ctl"
setting() { cat "$ctl/$1" 2>/dev/null; }
n=$(($(cat "$ctl/calls" 2>/dev/null | wc -l) + 1))
{ for a in "$@"; do printf '%s\0' "$a"; done; echo; } >> "$ctl/calls"
env > "$ctl/env-$n"
owner=
finish() { [ -z "$owner" ] || rmdir "$ctl/running"; }
trap finish EXIT
if mkdir "$ctl/running" 2>/dev/null; then owner=1; else echo "$n" >> "$ctl/overlap"; fi

if [ $# -ne 3 ] || [ "$1" != upgrade ] || [ "$2" != all ]; then
  echo "usage: $0 upgrade all IMAGE" >&2
  exit 2
fi
image=$3

i=0
while [ -e "$ctl/hold" ] && [ $i -lt 3000 ]; do sleep 0.02; i=$((i + 1)); done

log=$(setting install_log)
if [ -n "$log" ]; then
  if [ ! -f "$image" ] || [ ! -s "$image" ]; then
    echo "$(date '+%F %T') refused $image: not a readable, non-empty image" >> "$log"
    exit 1
  fi
  size=$(stat -c %s "$image")
  md5=$(md5sum "$image" | cut -d' ' -f1)
  echo "$(date '+%F %T') would install $image ($size bytes, md5 $md5) and restart" >> "$log"
  exec sleep infinity
fi
status=$(setting status)
exit "${status:-1}"
