#!/bin/sh
# SPDX-License-Identifier: MIT
# The program and its library as users get them: the Debian packages built
# from a copy of the source and checked by lintian, unpacked into a scratch
# root; the example built against the installed development files and run;
# the installed program started; and an install into a prefix of its own.
#
# Usage: test_package.sh SOURCE_DIR BUILD_DIR SPY_PRELOAD
set -eu
source=$1
build=$2
spy=$3
work=$(mktemp -d)
# LD_PRELOAD splits at spaces and colons: the spy of a build under a path
# with either is named through a link here.
preload="$work/$(basename "$spy")"
ln -s "$spy" "$preload"
pid=0
trap '[ "$pid" = 0 ] || kill "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
arch=$(dpkg-architecture -qDEB_HOST_ARCH)

fail() {
    echo "package: FAIL: $*"
    exit 1
}

# The RUNPATH of an ELF file, empty when it has none.
runpath() {
    readelf -d "$1" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]$/\2/p'
}

# An empty entry in a search path makes the loader look in the current
# directory.
no_empty_entry() {
    case ":$1:" in *::*) fail "$2 has an empty entry in its RUNPATH ($1): the current directory" ;; esac
}

# Starts an installed dravn offscreen and waits for its window; checks that
# the library it loaded is the one in LIBRARY_DIR. Any further arguments are
# environment settings for the program.
window_title=Zorazaz
shows_window() {
    program=$1
    library_dir=$2
    shift 2
    seen="$work/seen-$(echo "$program" | tr / _)"
    mkdir -p "$work/runtime" && chmod 700 "$work/runtime"
    env -u LD_LIBRARY_PATH QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$work/runtime" TAMIX_COM1=virtual \
        TAMIX_COM2=virtual LD_PRELOAD="$preload" DRAVN_SPY_FILE="$seen" "$@" "$program" 2>"$work/stderr" &
    pid=$!
    for _ in $(seq 100); do
        grep -q "WINDOW $window_title" "$seen" 2>/dev/null && break
        sleep 0.1
    done
    grep -q "WINDOW $window_title" "$seen" 2>/dev/null || { cat "$work/stderr"; fail "$program showed no window"; }
    grep -q "$library_dir/libtamix.so.1" "/proc/$pid/maps" ||
        fail "$program did not load the library in $library_dir"
    kill "$pid"
    wait "$pid" 2>/dev/null || true
    pid=0
    echo "package: $program shows its window with $library_dir/libtamix.so.1"
}

# Runs a loopback example built against the scratch root's library on a
# virtual port: every wire works there.
loopback_works() {
    program=$1
    library=$(env LD_LIBRARY_PATH="$root/usr/lib/$multiarch" ldd "$program" | sed -n 's/.*libtamix.so.1 => \([^ ]*\).*/\1/p')
    [ "$library" = "$root/usr/lib/$multiarch/libtamix.so.1" ] ||
        fail "$program links ${library:-no libtamix.so.1}, not the one in the scratch root"
    env LD_LIBRARY_PATH="$root/usr/lib/$multiarch" TAMIX_COM1=virtual "$program" >"$work/loopback.out" 2>&1 ||
        { cat "$work/loopback.out"; fail "$program failed on a virtual port"; }
    grep -q "Alle Verbindungen gehen." "$work/loopback.out" || { cat "$work/loopback.out"; fail "$program: $(tail -1 "$work/loopback.out")"; }
    echo "package: $program passes its loopback test on a virtual port"
}

# The packages, built as `make package` builds them: from a copy, so that
# debian/ and the top of the checkout gain nothing (no debian/.debhelper, no
# obj-* build tree).
version=$(dpkg-parsechangelog -l "$source/debian/changelog" -S Version)
checkout_files() { (cd "$source" && find debian . -maxdepth 1 | sort); }
checkout_files >"$work/checkout-before"
sh "$source/scripts/build-packages.sh" "$source" "$work/out" >/dev/null
checkout_files >"$work/checkout-after"
diff "$work/checkout-before" "$work/checkout-after" ||
    fail "building the packages changed the checkout (> added, < removed)"
packages=$(cd "$work/out" && ls -- *.deb | tr '\n' ' ')
echo "package: built $packages"
[ "$packages" = "dravn_${version}_$arch.deb libtamix-dev_${version}_$arch.deb libtamix1_${version}_$arch.deb tamix-tools_${version}_$arch.deb " ] ||
    fail "expected dravn, libtamix1, libtamix-dev and tamix-tools $version, got: $packages"
deb() { echo "$work/out/$1_${version}_$arch.deb"; }

# lintian finds no error and no warning. Every override says why.
for overrides in "$source"/debian/*lintian-overrides; do
    [ -e "$overrides" ] || continue
    awk '/^#/ { why = 1; next } /^[[:space:]]*$/ { next } !why { bad = 1; print FILENAME ": " $0 } { why = 0 } END { exit bad }' \
        "$overrides" || fail "a lintian override without a comment saying why"
done
lintian --fail-on error,warning --tag-display-limit 0 "$work"/out/*.changes >"$work/lintian" 2>&1 ||
    { cat "$work/lintian"; fail "lintian reports errors or warnings"; }
grep -q '^[EW]: ' "$work/lintian" && { cat "$work/lintian"; fail "lintian reports errors or warnings"; }
echo "package: lintian: no errors, no warnings"

# What each package needs. The program loads its library by name at run
# time, so no linker sees that dependency: the control file must name it.
depends=$(dpkg-deb -f "$(deb dravn)" Depends)
echo "package: dravn depends on: $depends"
echo "$depends" | grep -q "libtamix1 (= $version)" || fail "dravn does not depend on its own libtamix1"
echo "$depends" | grep -q "libqt6widgets6" || fail "dravn does not depend on the Qt runtime"
echo "$depends" | grep -q -- "-dev" && fail "dravn depends on a -dev package"
echo "$depends" | grep -q "tamix-tools (= $version)" || fail "dravn does not depend on its own tamix-tools"
dpkg-deb -f "$(deb tamix-tools)" Depends | grep -q "libtamix1 (= $version)" ||
    fail "tamix-tools does not depend on its libtamix1"
dpkg-deb -f "$(deb libtamix-dev)" Depends | grep -q "libtamix1 (= $version)" ||
    fail "libtamix-dev does not depend on its libtamix1"
# The library is for plain C programs too: it needs no Qt.
library_depends=$(dpkg-deb -f "$(deb libtamix1)" Depends)
echo "package: libtamix1 depends on: $library_depends"
echo "$library_depends" | grep -qi "qt\|libicu" && fail "libtamix1 depends on Qt"

# The symbols file lists exactly the routines the library exports.
dpkg-deb -e "$(deb libtamix1)" "$work/control"
[ -s "$work/control/symbols" ] || fail "libtamix1 has no symbols file"
dpkg-deb -x "$(deb libtamix1)" "$work/lib-only"
nm -D --defined-only "$work/lib-only/usr/lib/$multiarch/libtamix.so.1" | awk '{ print $3 }' | sort >"$work/exported"
sed -n 's/^ \([^@]*\)@Base .*/\1/p' "$work/control/symbols" | sort >"$work/listed"
diff "$work/listed" "$work/exported" >"$work/symbols.diff" ||
    { cat "$work/symbols.diff"; fail "the symbols file and the library's exports differ (< listed, > exported)"; }
echo "package: libtamix1 lists its $(wc -l <"$work/exported") routines in its symbols file"

# Which package has which programs: the library's tools, with their manual
# pages, in one package of their own, the program alone in dravn.
programs_in() { dpkg-deb -c "$(deb "$1")" | sed -n 's#.* \./usr/bin/\([^ /][^ ]*\)$#\1#p' | sort | tr '\n' ' '; }
[ "$(programs_in dravn)" = "dravn dravn-ports " ] || fail "dravn has the programs $(programs_in dravn)"
[ "$(programs_in tamix-tools)" = "tamix-lines tamix-loopback tamix-ports " ] ||
    fail "tamix-tools has the programs $(programs_in tamix-tools)"
for package in libtamix1 libtamix-dev; do
    [ -z "$(programs_in $package)" ] || fail "$package has the programs $(programs_in $package)"
done
echo "package: the programs: dravn and dravn-ports in dravn, $(programs_in tamix-tools)in tamix-tools"

# The four packages in a scratch root.
root="$work/root"
for package in dravn libtamix1 libtamix-dev tamix-tools; do
    dpkg-deb -x "$(deb "$package")" "$root"
done
# Two menu entries: DRAVN and "Schnittstellen zuordnen".
for entry in dravn dravn-ports; do
    desktop-file-validate "$root/usr/share/applications/$entry.desktop" || fail "the menu entry $entry does not validate"
done
grep -qx 'Name=Schnittstellen zuordnen' "$root/usr/share/applications/dravn-ports.desktop" ||
    fail "the menu entry of dravn-ports is not \"Schnittstellen zuordnen\""
for icon in 16x16/apps/dravn.png 32x32/apps/dravn.png scalable/apps/dravn.svg \
    16x16/apps/dravn-ports.png 32x32/apps/dravn-ports.png scalable/apps/dravn-ports.svg; do
    [ -s "$root/usr/share/icons/hicolor/$icon" ] || fail "icon $icon is missing"
done
metainfo=$(ls "$root"/usr/share/metainfo/*.metainfo.xml)
appstreamcli validate --no-net "$metainfo" >"$work/appstream" 2>&1 || { cat "$work/appstream"; fail "the AppStream metadata does not validate"; }
release=$(sed -n 's/.*<release version="\([^"]*\)".*/\1/p' "$metainfo" | head -1)
[ "$release" = "$version" ] || fail "the AppStream metadata's newest release is $release, the package's $version"
for program in "$root"/usr/bin/*; do
    [ -s "$root/usr/share/man/man1/$(basename "$program").1.gz" ] || fail "$(basename "$program") has no manual page"
done
[ -s "$root/usr/share/man/man3/tamix.3.gz" ] || fail "the library has no manual page"
# "man OPENCOM" finds the library's page, and so does every routine's name.
while read -r routine; do
    page=$(man -M "$root/usr/share/man" -w "$routine" 2>/dev/null) || fail "man $routine finds no page"
    [ "$(readlink -f "$page")" = "$root/usr/share/man/man3/tamix.3.gz" ] || fail "man $routine finds $page, not tamix(3)"
done <"$work/exported"
echo "package: man finds tamix(3) under each of the $(wc -l <"$work/exported") routines' names"

# Installed to /usr, the program finds its library on the loader's own path
# and carries no RUNPATH of its own.
for program in "$root"/usr/bin/*; do
    [ -z "$(runpath "$program")" ] || fail "/usr/bin/$(basename "$program") has a RUNPATH: $(runpath "$program")"
done
if env LD_LIBRARY_PATH="$root/usr/lib/$multiarch" ldd "$root/usr/bin/dravn" | grep "not found"; then
    fail "unresolved libraries"
fi
# LD_LIBRARY_PATH into the scratch root stands in for ldconfig's cache.
shows_window "$root/usr/bin/dravn" "$root/usr/lib/$multiarch" LD_LIBRARY_PATH="$root/usr/lib/$multiarch"
# "Schnittstellen zuordnen" too; it only reads what the system says of the
# ports, and opens none unless asked.
window_title="Schnittstellen zuordnen"
shows_window "$root/usr/bin/dravn-ports" "$root/usr/lib/$multiarch" LD_LIBRARY_PATH="$root/usr/lib/$multiarch"
window_title=Zorazaz
loopback_works "$root/usr/bin/tamix-loopback"

# The package's own build was configured for /usr: its build tree's program
# still finds the build tree's library, not one installed elsewhere.
package_build=$(ls -d "$work"/out/src/dravn-*/obj-*)
package_runpath=$(runpath "$package_build/bin/dravn")
no_empty_entry "$package_runpath" "the package build's dravn"
shows_window "$package_build/bin/dravn" "$package_build/lib"

# The example, built against the installed development files: with
# pkg-config, then with CMake's find_package.
examples="$root/usr/share/doc/libtamix-dev/examples"
flags=$(PKG_CONFIG_SYSROOT_DIR="$root" PKG_CONFIG_LIBDIR="$root/usr/lib/$multiarch/pkgconfig" pkg-config --cflags --libs tamix) ||
    fail "pkg-config does not know tamix"
echo "package: pkg-config tamix: $flags"
pc_version=$(PKG_CONFIG_SYSROOT_DIR="$root" PKG_CONFIG_LIBDIR="$root/usr/lib/$multiarch/pkgconfig" pkg-config --modversion tamix)
[ "$pc_version" = "$version" ] || fail "tamix.pc says version $pc_version, the package is $version"
# shellcheck disable=SC2086 # the flags are words
cc -std=c11 -Wall -Wextra -Wpedantic -Werror -o "$work/loopback-pkgconfig" "$examples/loopback.c" $flags ||
    fail "the example does not build with pkg-config"
loopback_works "$work/loopback-pkgconfig"

cmake -S "$examples" -B "$work/loopback-cmake" -DCMAKE_PREFIX_PATH="$root/usr" -DCMAKE_C_FLAGS=-Werror \
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; fail "find_package(tamix) failed"; }
found=$(sed -n 's/^tamix_DIR:PATH=//p' "$work/loopback-cmake/CMakeCache.txt")
[ "$found" = "$root/usr/lib/$multiarch/cmake/tamix" ] || fail "find_package(tamix) found $found, not the scratch root's"
cmake --build "$work/loopback-cmake" >>"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; fail "the example does not build with CMake"; }
loopback_works "$work/loopback-cmake/tamix-loopback"

# The build tree's program finds the build tree's library through its
# RUNPATH, and never through the current directory.
build_runpath=$(runpath "$build/bin/dravn")
no_empty_entry "$build_runpath" "$build/bin/dravn"

# An install into a prefix of its own, as `make install PREFIX=...` does.
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
for file in bin/dravn bin/dravn-ports bin/tamix-ports bin/tamix-lines bin/tamix-loopback lib/libtamix.so.1 lib/libtamix.so \
    include/tamix.h share/applications/dravn.desktop share/applications/dravn-ports.desktop share/man/man1/dravn.1 \
    share/man/man1/dravn-ports.1 share/man/man1/tamix-ports.1 \
    share/man/man1/tamix-lines.1 share/man/man1/tamix-loopback.1 share/man/man3/tamix.3 share/man/man3/OPENCOM.3 \
    lib/cmake/tamix/tamixConfig.cmake; do
    [ -e "$prefix/$file" ] || fail "cmake --install did not install $file"
done
for program in dravn dravn-ports tamix-lines tamix-loopback; do
    [ "$(runpath "$prefix/bin/$program")" = '$ORIGIN/../lib' ] ||
        fail "$prefix/bin/$program has RUNPATH '$(runpath "$prefix/bin/$program")', not \$ORIGIN/../lib"
done
env -u LD_LIBRARY_PATH TAMIX_COM1=virtual "$prefix/bin/tamix-loopback" >"$work/loopback.out" 2>&1 ||
    { cat "$work/loopback.out"; fail "$prefix/bin/tamix-loopback failed on a virtual port"; }
echo "package: $prefix/bin/tamix-loopback finds its library and passes on a virtual port"
pc_libdir=$(PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" pkg-config --variable=libdir tamix)
[ "$pc_libdir" = "$prefix/lib" ] || fail "tamix.pc installed to $prefix names libdir $pc_libdir"
shows_window "$prefix/bin/dravn" "$prefix/lib"
echo "package: PASS"
