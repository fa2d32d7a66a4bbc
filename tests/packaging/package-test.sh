#!/usr/bin/env bash
# Builds the Debian package from a finished build into a folder of its own and checks it:
# the files it installs (dpkg-deb -c), that its Depends names the package of every library the
# programs link or JUCE opens at run time and of every program they start, that the desktop
# entry and the AppStream data validate without errors or warnings, that the manual pages are
# gzipped and read, and that the command-line program runs from the unpacked tree.
#   package-test.sh BUILD_DIR
set -euo pipefail

build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/out/pegelwerk_*_amd64.deb 2>/dev/null | head -1)
[ -n "$deb" ] || fail "no pegelwerk_<version>_amd64.deb in $(ls "$work/out")"
version=$(dpkg-deb -f "$deb" Version)
[ "$(basename "$deb")" = "pegelwerk_${version}_amd64.deb" ] || fail "file name $(basename "$deb")"
[ "$(dpkg-deb -f "$deb" Package)" = pegelwerk ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Architecture)" = amd64 ] || fail "architecture"

# The files, owned by root, and nothing else.
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $2, $6 }' | sort >"$work/files"
cat >"$work/expected" <<LIST
root/root ./usr/bin/pegelwerk
root/root ./usr/bin/pegelwerk-cli
root/root ./usr/lib/pegelwerk/pegelwerk-webhelper
root/root ./usr/share/applications/org.pegelwerk.Pegelwerk.desktop
root/root ./usr/share/doc/pegelwerk/copyright
root/root ./usr/share/icons/hicolor/scalable/apps/org.pegelwerk.Pegelwerk.svg
root/root ./usr/share/man/man1/pegelwerk-cli.1.gz
root/root ./usr/share/man/man1/pegelwerk.1.gz
root/root ./usr/share/metainfo/org.pegelwerk.Pegelwerk.metainfo.xml
LIST
sort -o "$work/expected" "$work/expected"
diff -u "$work/expected" "$work/files" || fail "the package's files differ from the list"

root="$work/root"
dpkg-deb -x "$deb" "$root"

# Depends: a package of its own for every library linked (NEEDED) or opened by name.
depends=$(dpkg-deb -f "$deb" Depends | tr -d ' ' | tr ',' '\n' | sed 's/(.*//')
binaries=("$root/usr/bin/pegelwerk" "$root/usr/bin/pegelwerk-cli" "$root/usr/lib/pegelwerk/pegelwerk-webhelper")
{
    objdump -p "${binaries[@]}" | awk '/NEEDED/ { print $2 }'
    strings "${binaries[@]}" | grep -E '^lib[A-Za-z0-9_+-]+\.so\.[0-9.]+$' || true
} | sort -u >"$work/libraries"
ldconfig -p >"$work/ldconfig"
while read -r library; do
    path=$(awk -v l="$library" '$1 == l && path == "" { path = $NF } END { print path }' "$work/ldconfig")
    [ -n "$path" ] || fail "$library is not installed here"
    owner=""
    for candidate in "$path" "$(readlink -f "$path")" "/usr${path#/usr}" "${path#/usr}"; do
        owner=$(dpkg -S "$candidate" 2>/dev/null | sed -n '1s/:.*//p') || true
        [ -n "$owner" ] && break
    done
    [ -n "$owner" ] || fail "no package owns $library ($path)"
    grep -qx "$owner" <<<"$depends" || fail "Depends lacks $owner, which provides $library"
done <"$work/libraries"
for program in lame zenity xdg-utils dbus-bin; do
    grep -qx "$program" <<<"$depends" || fail "Depends lacks $program"
done

# Desktop entry and AppStream data: no error, no warning.
desktop="$root/usr/share/applications/org.pegelwerk.Pegelwerk.desktop"
metainfo="$root/usr/share/metainfo/org.pegelwerk.Pegelwerk.metainfo.xml"
out=$(desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate: $out"
[ -z "$out" ] || fail "desktop-file-validate: $out"
grep -qx 'StartupWMClass=Pegelwerk' "$desktop" || fail "StartupWMClass"
grep -qx 'Icon=org.pegelwerk.Pegelwerk' "$desktop" || fail "Icon"
out=$(appstreamcli validate --no-net --no-color "$metainfo" 2>&1) || fail "appstreamcli: $out"
! grep -qE '^(E|W):' <<<"$out" || fail "appstreamcli: $out"
grep -q "<release version=\"$version\"" "$metainfo" || fail "the metadata's release is not $version"
grep -q '<id>org.pegelwerk.Pegelwerk</id>' "$metainfo" || fail "component id"

# Manual pages: gzipped, and they format without complaint.
for page in pegelwerk pegelwerk-cli; do
    file="$root/usr/share/man/man1/$page.1.gz"
    gzip -t "$file" || fail "$page.1.gz is not gzip"
    zcat "$file" | grep -q "^\.TH $(tr a-z A-Z <<<"$page") 1" || fail "$page.1 has no title line"
    if command -v groff >/dev/null; then
        warnings=$(zcat "$file" | groff -man -Tutf8 -ww -z 2>&1)
        [ -z "$warnings" ] || fail "$page.1: $warnings"
    fi
done

# The unpacked command-line program runs.
"$root/usr/bin/pegelwerk-cli" --version | grep -qx "pegelwerk-cli $version" || fail "pegelwerk-cli --version"

echo "package $(basename "$deb") checked"
