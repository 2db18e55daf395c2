#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The .deb packages of a Linux build configured with -DCMAKE_INSTALL_PREFIX=/usr
# (cmake/PbxPackage.cmake wrote their control data into BUILD_DIR/debian):
#
#   tools/release/build-debs.sh BUILD_DIR OUT_DIR
#
# Each package is its install component (its ELF files stripped as dh_strip
# strips them), its copyright file and changelog.Debian.gz in
# /usr/share/doc/<package>/, lintian's overrides where packaging/debian has
# them, and the control archive: the control file from dpkg-gencontrol with
# the Depends dpkg-shlibdeps finds for its ELF files, md5sums, and the
# library's shlibs, symbols and ldconfig trigger. No maintainer scripts. With SOURCE_DATE_EPOCH set, two runs over
# the same build give the same bytes (dpkg-deb clamps every time to it). A
# cross build's packages are of its architecture (BUILD_DIR/debian/arch).
set -euo pipefail
build=$(cd "$1" && pwd)
out=$2
control=$build/debian
arch=$(cat "$control/arch")
strip=$(cat "$control/strip")
work=$control/work
# dpkg-shlibdeps and dpkg-gencontrol take the packages' architecture from here.
export DEB_HOST_ARCH=$arch
umask 022

rm -rf "$work"
mkdir -p "$work/debian" "$out"
cp "$control/control" "$control/changelog" "$work/debian/"
version=$(dpkg-parsechangelog -l "$work/debian/changelog" -S Version)

is_elf() { [ "$(head -c 4 "$1" | od -An -c | tr -d ' ')" = '177ELF' ]; }

while read -r package component; do
  root=$work/debian/$package
  DESTDIR=$root cmake --install "$build" --component "$component" >/dev/null
  doc=$root/usr/share/doc/$package
  install -d "$doc" "$root/DEBIAN"
  install -m 644 "$control/copyright" "$control/changelog.Debian.gz" "$doc/"
  if [ -f "$control/$package.lintian-overrides" ]; then
    install -d "$root/usr/share/lintian/overrides"
    install -m 644 "$control/$package.lintian-overrides" "$root/usr/share/lintian/overrides/$package"
  fi
  for part in triggers symbols shlibs; do
    if [ -f "$control/$package.$part" ]; then
      install -m 644 "$control/$package.$part" "$root/DEBIAN/$part"
    fi
  done

  elves=()
  while IFS= read -r -d '' file; do
    is_elf "$file" || continue
    case $file in
      *.so | *.so.*) "$strip" --strip-unneeded --remove-section=.comment --remove-section=.note "$file" ;;
      *) "$strip" --remove-section=.comment --remove-section=.note "$file" ;;
    esac
    elves+=("$file")
  done < <(find "$root" -path "$root/DEBIAN" -prune -o -type f -print0 | LC_ALL=C sort -z)
  substvars=$work/debian/$package.substvars
  : >"$substvars"
  if [ ${#elves[@]} -gt 0 ]; then
    # The driver a package holds is its own: its shlibs file names it.
    (cd "$work" && dpkg-shlibdeps -T"$substvars" -S"$root" "${elves[@]}")
  fi
  (cd "$work" && dpkg-gencontrol -p"$package" -P"$root" -T"$substvars" -f"$work/debian/files")

  (cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z |
     xargs -0 -r md5sum) >"$root/DEBIAN/md5sums"
  chmod 644 "$root/DEBIAN/md5sums" "$root/DEBIAN/control"
  dpkg-deb --root-owner-group -Zxz --threads-max=1 --build "$root" \
    "$out/${package}_${version}_${arch}.deb" >/dev/null
  echo "$out/${package}_${version}_${arch}.deb"
done <"$control/packages"
