#!/usr/bin/env bash
# Builds the Debian package of the service for one architecture:
#   SYSTEM_MGMT_DEVINFO_PASSWORD=... SYSTEM_MGMT_DEVINFO_MASK=... scripts/package.sh amd64|arm64 [build-dir]
# and writes dist/system-mgmt_<version>_<arch>.deb. The device-data password
# and mask come from those two variables only (never from the test settings).
# Without a build dir it configures build-pkg-<arch> with the release preset
# (release or arm64-release); with one, it reuses that tree, configured again
# with the two values so the packaged binary always carries them.
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."
root="$PWD"

die() {
  echo "package.sh: $*" >&2
  exit 2
}

arch="${1:-}"
case "$arch" in
  amd64) preset=release ;;
  arm64) preset=arm64-release ;;
  *) die "usage: scripts/package.sh amd64|arm64 [build-dir]" ;;
esac
build="${2:-build-pkg-$arch}"

if [ -z "${SYSTEM_MGMT_DEVINFO_PASSWORD+set}" ] || [ -z "${SYSTEM_MGMT_DEVINFO_MASK+set}" ]; then
  die "set SYSTEM_MGMT_DEVINFO_PASSWORD and SYSTEM_MGMT_DEVINFO_MASK (the board's device-data password and mask) in the environment"
fi
password="$SYSTEM_MGMT_DEVINFO_PASSWORD"
mask="$SYSTEM_MGMT_DEVINFO_MASK"
if ! [[ "$password" =~ ^[[:print:]]{128}$ ]]; then
  die "SYSTEM_MGMT_DEVINFO_PASSWORD must be 128 printable ASCII characters (got ${#password})"
fi
if ! [[ "$mask" =~ ^[0-9]{1,3}$ ]] || ((10#$mask > 255)); then
  die "SYSTEM_MGMT_DEVINFO_MASK must be a number from 0 to 255"
fi

# The values go through a cache script, not the command line, so they never
# show in the process list.
mkdir -p "$root/$build"
settings="$(mktemp "$root/$build/.deploy-settings.XXXXXX")"
trap 'rm -f "$settings"' EXIT
chmod 600 "$settings"
/usr/bin/python3 - "$settings" <<'PY'
import os, sys
def quote(v):
    return '"' + v.replace("\\", "\\\\").replace('"', '\\"').replace("$", "\\$") + '"'
with open(sys.argv[1], "w") as f:
    f.write("set(SYSTEM_MGMT_DEVINFO_PASSWORD %s CACHE STRING \"\" FORCE)\n" % quote(os.environ["SYSTEM_MGMT_DEVINFO_PASSWORD"]))
    f.write("set(SYSTEM_MGMT_DEVINFO_MASK %s CACHE STRING \"\" FORCE)\n" % quote(os.environ["SYSTEM_MGMT_DEVINFO_MASK"]))
    f.write("set(CMAKE_INSTALL_PREFIX /usr CACHE PATH \"\" FORCE)\n")
PY
if [ -f "$root/$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$root/$build" -C "$settings" >/dev/null
else
  cmake -S "$root" -B "$root/$build" --preset "$preset" -C "$settings" >/dev/null
fi

built_arch="$(sed -n 's/^Architecture: //p' "$root/$build/packaging/debian/control.in")"
[ "$built_arch" = "$arch" ] || die "$build is a build for $built_arch, not $arch"

targets=(system_mgmt)
grep -q '^smctl:' <(ninja -C "$root/$build" -t targets all 2>/dev/null) && targets+=(smctl)
cmake --build "$root/$build" --target "${targets[@]}"

stage="$root/$build/package-root"
rm -rf "$stage"
DESTDIR="$stage" cmake --install "$root/$build" --strip >/dev/null
[ -x "$stage/usr/bin/system_mgmt" ] || die "cmake --install put no /usr/bin/system_mgmt in $stage"
# As Debian strips its packages: also the compiler's notes and comments.
strip="$(sed -n 's/^CMAKE_STRIP:FILEPATH=//p' "$root/$build/CMakeCache.txt")"
find "$stage/usr/bin" -type f -exec "${strip:-strip}" --remove-section=.comment --remove-section=.note \
  --strip-unneeded {} +

version="$(sed -n 's/^Version: //p' "$root/$build/packaging/debian/control.in")"
doc="$stage/usr/share/doc/system-mgmt"
install -d -m 755 "$doc" "$stage/DEBIAN"
install -m 644 packaging/debian/copyright "$doc/copyright"
gzip -9n <"$root/$build/packaging/debian/changelog" >"$doc/changelog.gz"
chmod 644 "$doc/changelog.gz"
install -d -m 755 "$stage/usr/share/man/man1"
for program in "$stage"/usr/bin/*; do
  name="$(basename "$program")"
  [ -f "packaging/$name.1" ] || die "no man page packaging/$name.1 for /usr/bin/$name"
  gzip -9n <"packaging/$name.1" >"$stage/usr/share/man/man1/$name.1.gz"
  chmod 644 "$stage/usr/share/man/man1/$name.1.gz"
done
install -m 755 packaging/debian/postinst packaging/debian/prerm packaging/debian/postrm "$stage/DEBIAN/"

# Dependencies from the ELF files themselves (dpkg-shlibdeps reads the
# :arch library packages' symbols files).
mapfile -t elves < <(find "$stage/usr/bin" -type f -perm -u+x)
# dpkg-shlibdeps wants a debian/control beside it; it reads the :arch
# library packages' symbols files.
shlibs="$root/$build/package-shlibs"
mkdir -p "$shlibs/debian"
: >"$shlibs/debian/control"
if ! depends="$(cd "$shlibs" && dpkg-architecture -a"$arch" -f -c \
  dpkg-shlibdeps -O "${elves[@]/#/-e}" 2>"$shlibs/errors")"; then
  cat "$shlibs/errors" >&2
  die "dpkg-shlibdeps failed"
fi
depends="$(sed -n 's/^shlibs:Depends=//p' <<<"$depends")"
[ -n "$depends" ] || die "no dependencies found for ${elves[*]}"
size="$(du -sk --exclude=DEBIAN "$stage" | cut -f1)"
sed -e "s|\${shlibs:Depends}|$depends|" -e "s|\${installed-size}|$size|" \
  "$root/$build/packaging/debian/control.in" >"$stage/DEBIAN/control"
(cd "$stage" && find usr lib -type f -not -path 'DEBIAN/*' -print0 2>/dev/null | sort -z | xargs -0 md5sum) \
  >"$stage/DEBIAN/md5sums"
chmod 644 "$stage/DEBIAN/control" "$stage/DEBIAN/md5sums"

mkdir -p "$root/dist"
deb="$root/dist/system-mgmt_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
echo "$deb ($(stat -c %s "$deb") bytes)"
