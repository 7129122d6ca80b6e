#!/bin/sh
# Stand-in for the board's collection script, run as
#   sysinfoCollection.sh yes|no ARCHIVE
# (encrypt or not). The service relies only on the archive left at ARCHIVE.
#
# Settings: files in the control folder "$0.d", written by the test.
#   hold        wait while it exists (at most 60 s)
#   hang        write part of ARCHIVE, then never return (until killed)
#   no_archive  leave no archive and exit 1
#   archive     what ARCHIVE holds. Unset: the line "archive for ARCHIVE".
#               "pack": a .tar.gz of the board's logs and state, encrypted
#               with openssl under the key file named by "key" when asked.
#               Anything else: the path of a file copied as the archive.
#   left_as     "symlink", "fifo" or "directory": leave that at ARCHIVE
#               instead of an archive (the link points to the record
#               "link-target", which holds "not the archive")
#   plant       "file" or "symlink": put one where the USB copy will go
#   udisk       the USB disk's mount point (default /mnt/udisk)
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
staging=
finish() {
  [ -z "$staging" ] || rm -rf "$staging"
  [ -z "$owner" ] || rmdir "$ctl/running"
}
trap finish EXIT
if mkdir "$ctl/running" 2>/dev/null; then owner=1; else echo "$n" >> "$ctl/overlap"; fi

if [ $# -ne 2 ] || { [ "$1" != yes ] && [ "$1" != no ]; }; then
  echo "usage: $0 yes|no ARCHIVE" >&2
  exit 2
fi
encrypt=$1
archive=$2

i=0
while [ -e "$ctl/hold" ] && [ $i -lt 3000 ]; do sleep 0.02; i=$((i + 1)); done
[ ! -e "$ctl/hang" ] || { printf partial > "$archive"; sleep 300; exit 1; }
[ ! -e "$ctl/no_archive" ] || exit 1

# Logs and state, written under a temporary name: a failed run leaves nothing.
pack() {
  staging="$ctl/staging-$n"
  mkdir -p "$staging/sysinfo"
  cp -a /home/tevo/printer_data/logs "$staging/sysinfo/logs" 2>/dev/null
  cp -a /home/tevo/printer_data/system_mgmt "$staging/sysinfo/state" 2>/dev/null
  for f in /etc/VERSION /etc/FULLVERSION /tmp/.serial_number /tmp/.product_code /proc/cmdline \
           /userdata/.tmp_upgrade/remote_firmware_desc.json; do
    [ ! -r "$f" ] || cp "$f" "$staging/sysinfo/"
  done
  cat /proc/mounts > "$staging/sysinfo/mounts"
  df -k > "$staging/sysinfo/df" 2>&1
  if [ "$encrypt" = yes ]; then
    key=$(setting key)
    [ -n "$key" ] || { echo "$0: no key to encrypt with" >&2; return 1; }
    tar -czf - -C "$staging" sysinfo |
      openssl enc -aes-256-cbc -pbkdf2 -salt -pass "file:$key" -out "$staging/archive" || return 1
  else
    tar -czf "$staging/archive" -C "$staging" sysinfo || return 1
  fi
  mv "$staging/archive" "$archive"
}

case "$(setting left_as)" in
  symlink) printf 'not the archive\n' > "$ctl/link-target"; ln -s "$ctl/link-target" "$archive"; exit 0 ;;
  fifo) mkfifo "$archive"; exit 0 ;;
  directory) mkdir "$archive"; exit 0 ;;
esac

source=$(setting archive)
case "$source" in
  "") printf 'archive for %s\n' "$archive" > "$archive" ;;
  pack) pack || exit 1 ;;
  *) cp "$source" "$archive" || exit 1 ;;
esac

udisk=$(setting udisk)
dest="${udisk:-/mnt/udisk}/$(basename "$archive")"
case "$(setting plant)" in
  file) printf 'older copy\n' > "$dest" ;;
  symlink) ln -s "$ctl/planted" "$dest" ;;
esac
exit 0
