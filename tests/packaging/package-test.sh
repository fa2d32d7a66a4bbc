#!/usr/bin/env bash
# Builds the two Debian packages from a finished build into a folder of its own and checks them:
# the files each installs (dpkg-deb -c), no file in both; that each Depends names the package of
# every library its programs link or JUCE opens at run time and of every program they start,
# versioned as dpkg-shlibdeps works it out; that the command line's package pulls in no GTK or
# WebKit package, however deep; Built-Using, the changelog and the copyright file; lintian
# --pedantic without an error or a warning, and without a hardening tag; that the desktop entry
# and the AppStream data validate; that the manual pages are gzipped and read; and that the
# command-line program runs from the unpacked tree.
#   package-test.sh BUILD_DIR VERSION
set -euo pipefail

build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
version=$2
cli="$work/out/pegelwerk-cli_${version}_amd64.deb"
window="$work/out/pegelwerk_${version}_amd64.deb"
[ "$(cd "$work/out" && ls -- *.deb | sort | tr '\n' ' ')" = "pegelwerk-cli_${version}_amd64.deb pegelwerk_${version}_amd64.deb " ] ||
    fail "the packages are $(cd "$work/out" && ls -- *.deb | tr '\n' ' ')"
for deb in "$cli" "$window"; do
    name=$(basename "$deb")
    [ "$(dpkg-deb -f "$deb" Package)" = "${name%%_*}" ] || fail "$name: package name"
    [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$name: version"
    [ "$(dpkg-deb -f "$deb" Architecture)" = amd64 ] || fail "$name: architecture"
    [ "$(dpkg-deb -f "$deb" Source)" = pegelwerk ] || fail "$name: source"
done

# The files, owned by root, and nothing else; none in both packages.
list_files() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ { print $2, $6 }' | sort; }
list_files "$cli" >"$work/cli.files"
list_files "$window" >"$work/window.files"
sort >"$work/cli.expected" <<LIST
root/root ./usr/bin/pegelwerk-cli
root/root ./usr/share/doc/pegelwerk-cli/changelog.gz
root/root ./usr/share/doc/pegelwerk-cli/copyright
root/root ./usr/share/man/man1/pegelwerk-cli.1.gz
LIST
sort >"$work/window.expected" <<LIST
root/root ./usr/bin/pegelwerk
root/root ./usr/lib/pegelwerk/pegelwerk-webhelper
root/root ./usr/share/applications/org.pegelwerk.Pegelwerk.desktop
root/root ./usr/share/doc/pegelwerk/changelog.gz
root/root ./usr/share/doc/pegelwerk/copyright
root/root ./usr/share/icons/hicolor/scalable/apps/org.pegelwerk.Pegelwerk.svg
root/root ./usr/share/man/man1/pegelwerk.1.gz
root/root ./usr/share/metainfo/org.pegelwerk.Pegelwerk.metainfo.xml
LIST
diff -u "$work/cli.expected" "$work/cli.files" || fail "pegelwerk-cli's files differ from the list"
diff -u "$work/window.expected" "$work/window.files" || fail "pegelwerk's files differ from the list"
both=$(comm -12 <(cut -d' ' -f2 "$work/cli.files") <(cut -d' ' -f2 "$work/window.files"))
[ -z "$both" ] || fail "in both packages: $both"

root="$work/root"
dpkg-deb -x "$cli" "$root"
dpkg-deb -x "$window" "$root"
ldconfig -p >"$work/ldconfig"

# The package that owns a library the programs link or open by name.
owner_of() {
    local library=$1 path owner candidate
    path=$(awk -v l="$library" '$1 == l && path == "" { path = $NF } END { print path }' "$work/ldconfig")
    [ -n "$path" ] || fail "$library is not installed here"
    for candidate in "$path" "$(readlink -f "$path")" "/usr${path#/usr}" "${path#/usr}"; do
        owner=$(dpkg -S "$candidate" 2>/dev/null | sed -n '1s/:.*//p') || true
        [ -n "$owner" ] && { echo "$owner"; return; }
    done
    fail "no package owns $library ($path)"
}

# Depends of a package, one per line without versions.
depends_of() { dpkg-deb -f "$1" Depends | tr ',' '\n' | sed -E 's/\(.*//; s/ //g' | sed '/^$/d' | sort -u; }

# The packages that Depends bring in, however deep.
closure_of() {
    # shellcheck disable=SC2046
    apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks --no-replaces \
        --no-enhances $(cat "$1") 2>/dev/null | sed -nE 's/^([a-z0-9][^ ]*)$/\1/p' | sort -u
}

# pegelwerk-cli: the packages of the libraries it links, each with a version from
# dpkg-shlibdeps, and lame; nothing else. (dpkg-shlibdeps may name a package that depends on the
# library's owner, such as libtag1v5 for libtag1v5-vanilla.)
objdump -p "$root/usr/bin/pegelwerk-cli" | awk '/NEEDED/ { print $2 }' | sort -u >"$work/cli.libraries"
while read -r library; do owner_of "$library"; done <"$work/cli.libraries" | sort -u >"$work/cli.owners"
depends_of "$cli" >"$work/cli.depends"
closure_of "$work/cli.depends" >"$work/cli.closure"
[ -s "$work/cli.closure" ] || fail "apt-cache depends gave nothing for pegelwerk-cli's Depends"
grep -qx lame "$work/cli.depends" || fail "pegelwerk-cli's Depends lack lame"
while read -r owner; do
    grep -qx "$owner" "$work/cli.closure" || fail "pegelwerk-cli's Depends do not bring in $owner"
done <"$work/cli.owners"
while read -r package; do
    [ "$package" = lame ] && continue
    grep -qx "$package" "$work/cli.owners" && continue
    apt-cache depends --important "$package" 2>/dev/null | sed -nE 's/^ *Depends: //p' | grep -qxFf "$work/cli.owners" ||
        fail "pegelwerk-cli depends on $package, which provides none of its libraries"
done <"$work/cli.depends"
dpkg-deb -f "$cli" Depends | grep -qE 'libc6 \(>= [0-9]' || fail "pegelwerk-cli's Depends are not versioned by dpkg-shlibdeps"

# However deep, the command line's dependencies hold no GTK or WebKit package.
! grep -E 'gtk|webkit' "$work/cli.closure" || fail "pegelwerk-cli pulls in the packages above"

# pegelwerk: the command line of the same version, the packages of every library its programs
# link or open by name, and the programs it starts.
dpkg-deb -f "$window" Depends | tr ',' '\n' | grep -qxE " *pegelwerk-cli \(= $version\)" ||
    fail "pegelwerk does not depend on pegelwerk-cli (= $version)"
window_binaries=("$root/usr/bin/pegelwerk" "$root/usr/lib/pegelwerk/pegelwerk-webhelper")
{
    objdump -p "${window_binaries[@]}" | awk '/NEEDED/ { print $2 }'
    strings "${window_binaries[@]}" | grep -E '^lib[A-Za-z0-9_+-]+\.so\.[0-9.]+$' || true
} | sort -u >"$work/window.libraries"
depends_of "$window" >"$work/window.depends"
closure_of "$work/window.depends" >"$work/window.closure"
while read -r library; do
    owner=$(owner_of "$library")
    grep -qx "$owner" "$work/window.closure" || fail "pegelwerk's Depends do not bring in $owner, which provides $library"
done <"$work/window.libraries"
for program in zenity xdg-utils dbus-bin libgtk-3-0 libwebkit2gtk-4.1-0; do
    grep -qx "$program" "$work/window.depends" || fail "pegelwerk's Depends lack $program"
done

# Built-Using: the source package of the JUCE modules compiled in, at the installed version.
juce=$(dpkg-query -W -f='${source:Package} (= ${source:Version})' juce-modules-source)
for deb in "$cli" "$window"; do
    [ "$(dpkg-deb -f "$deb" Built-Using)" = "$juce" ] || fail "$(basename "$deb"): Built-Using is not '$juce'"
    [ -z "$(dpkg-deb -f "$deb" Homepage)" ] || fail "$(basename "$deb") names a Homepage"
done

# Each package's changelog starts with its version; its copyright file is machine-readable and
# points to the GPL in common-licenses.
for package in pegelwerk-cli pegelwerk; do
    doc="$root/usr/share/doc/$package"
    changelog_version=$(zcat "$doc/changelog.gz" | dpkg-parsechangelog -l- -S Version)
    [ "$changelog_version" = "$version" ] || fail "$package's changelog starts with $changelog_version, not $version"
    head -n1 "$doc/copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
        fail "$package's copyright file is not machine-readable"
    grep -q '/usr/share/common-licenses/GPL-3' "$doc/copyright" || fail "$package's copyright file does not point to GPL-3"
done

# lintian, pedantic and with its information tags: no error, no warning, no hardening tag.
command -v lintian >/dev/null || fail "lintian is not installed (scripts/install-deps.sh)"
for deb in "$cli" "$window"; do
    out=$(lintian --pedantic --display-info --no-tag-display-limit "$deb" 2>&1) || true
    ! grep -E '^(E|W): |hardening-' <<<"$out" || fail "lintian on $(basename "$deb")"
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

echo "packages $(basename "$cli") and $(basename "$window") checked"
