#!/usr/bin/env bash
# Builds the Debian packages from a build tree (built already; what is
# missing is built first): vireo (the CLI, the QR helper, the udev rules, the
# man pages and completions), lumo-companion, vireo-advanced-config and
# vireo-virtual-key. The version is the project's (CMakeLists.txt), the
# dependencies come from dpkg-shlibdeps.
#
#   scripts/package.sh [BUILD_DIR [OUT_DIR]]      (default: build, BUILD_DIR/packages)
#   scripts/package.sh --check [BUILD_DIR [OUT_DIR]]
#
# --check also checks them: lintian (no error), AppStream metadata
# (appstreamcli validate), desktop entries (desktop-file-validate), the man
# pages (they render), and a test install of all four into a scratch root
# with dpkg --root, after which the installed vireo answers --version and
# help, and its bash completion loads.
set -euo pipefail
cd "$(dirname "$0")/.."
check=0
if [ "${1:-}" = --check ]; then check=1; shift; fi
build=${1:-build}
out=${2:-$build/packages}
maintainer=${VIREO_PACKAGE_MAINTAINER:-"Vireo key tools maintainers <maintainers@users.noreply.c-seed-3c417776.example>"}

if [ ! -f "$build/vireo-version" ]; then
  echo "package: $build is not a configured build tree (run scripts/build.sh first)" >&2
  exit 2
fi
version=$(cat "$build/vireo-version")
arch=$(dpkg --print-architecture)
packages=(vireo lumo-companion vireo-advanced-config vireo-virtual-key)

# Everything the packages carry (nothing is rebuilt when it is up to date).
cmake --build "$build" --target vireo vireo-virtual-key vireo-qr LumoCompanion Vireo_FIDO_Tool man vireo_completions

stage=$build/package-stage
rm -rf "$stage"
mkdir -p "$stage" "$out"

description() {
  case "$1" in
    vireo) cat <<'TEXT'
Description: manage Vireo FIDO2 security keys from the command line
 vireo lists the keys attached and manages them from a terminal or a
 script: identity and function switches, the FIDO2 PIN, reset, alwaysUv and
 minimum PIN length, fingerprints, the HOTP slot and the TOTP accounts
 (otpauth URIs and QR images included), raw APDUs and the programs' log.
 Output for people or as JSON; secrets never come from the command line.
 .
 The package also holds vireo-qr, the QR code helper of the programs, and
 the udev rules that let the logged-in user open the keys.
TEXT
      ;;
    lumo-companion) cat <<'TEXT'
Description: manage a Vireo FIDO2 security key in a window
 Lumo Companion shows the connected key's model, firmware and serial and
 manages its functions: the FIDO2 and OTP switches, the FIDO2 PIN and reset,
 fingerprints, the HOTP slot and the TOTP accounts stored in the key, with
 live codes and accounts added by hand or from a QR code on the screen.
TEXT
      ;;
    vireo-advanced-config) cat <<'TEXT'
Description: advanced FIDO2 settings of a Vireo security key
 Vireo Advanced Config (Vireo_FIDO_Tool) shows the attached key's serial,
 connection status and alwaysUv state, toggles alwaysUv and raises the
 key's minimum PIN length.
TEXT
      ;;
    vireo-virtual-key) cat <<'TEXT'
Description: software model of the Vireo security keys
 vireo-virtual-key plays Vireo keys in software (CTAPHID, feature-report and
 reader-attached models, fingerprint sensor, OTP store) on sockets that the
 Vireo tools find, so that they can be tried and tested without hardware.
TEXT
      ;;
  esac
}

# Depends beyond the shared libraries, Recommends, Section.
extra_depends() {
  case "$1" in
    lumo-companion | vireo-advanced-config) echo "vireo (= $version)" ;;  # vireo-qr, the udev rules
  esac
}
recommends() {
  case "$1" in
    vireo) echo "pcscd" ;;  # keys behind smart-card readers
  esac
}
section() {
  case "$1" in
    vireo-virtual-key) echo devel ;;
    *) echo utils ;;
  esac
}

# dpkg-shlibdeps wants a source tree around it.
shlib_tree=$stage/.shlibdeps
mkdir -p "$shlib_tree/debian"
printf 'Source: vireo\n\nPackage: vireo\nArchitecture: any\n' > "$shlib_tree/debian/control"

for package in "${packages[@]}"; do
  root=$stage/$package
  DESTDIR=$PWD/$root cmake --install "$build" --prefix /usr --component "$package" --strip >/dev/null
  if [ ! -d "$root/usr/bin" ]; then
    echo "package: nothing was installed for $package (is it built?)" >&2
    exit 1
  fi
  doc=$root/usr/share/doc/$package
  mkdir -p "$doc"
  install -m 0644 packaging/copyright "$doc/copyright"
  sed -e "s/@VERSION@/$version/" -e "s/@MAINTAINER@/$maintainer/" packaging/changelog.in | gzip -9n > "$doc/changelog.gz"
  chmod 0644 "$doc/changelog.gz"
  # The compiler's notes in .comment are no use to anybody.
  find "$root/usr/bin" -type f -exec objcopy --remove-section=.comment {} \;
  if [ -d "$root/usr/share/man" ]; then
    find "$root/usr/share/man" -type f -name '*.[0-9]' -exec gzip -9nf {} +
  fi
  find "$root" -type d -exec chmod 0755 {} +
  find "$root" -type f -exec chmod go-w {} +

  mkdir -p "$root/DEBIAN"
  for script in postinst postrm; do
    if [ -f "packaging/$package.$script" ]; then install -m 0755 "packaging/$package.$script" "$root/DEBIAN/$script"; fi
  done
  binaries=()
  while IFS= read -r -d '' file; do binaries+=("$PWD/$file"); done < <(find "$root/usr/bin" -type f -print0)
  shlibs=$(cd "$shlib_tree" && dpkg-shlibdeps -O "${binaries[@]}" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
  depends=$shlibs
  if [ -n "$(extra_depends "$package")" ]; then depends="$depends, $(extra_depends "$package")"; fi
  {
    echo "Package: $package"
    echo "Version: $version"
    echo "Architecture: $arch"
    echo "Maintainer: $maintainer"
    echo "Installed-Size: $(du -k -s --exclude=DEBIAN "$root" | cut -f1)"
    echo "Depends: $depends"
    if [ -n "$(recommends "$package")" ]; then echo "Recommends: $(recommends "$package")"; fi
    echo "Section: $(section "$package")"
    echo "Priority: optional"
    description "$package"
  } > "$root/DEBIAN/control"
  (cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z | xargs -0 md5sum) \
    > "$root/DEBIAN/md5sums"
  chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"
  deb=$out/${package}_${version}_${arch}.deb
  dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
  echo "package: $deb"
done

[ "$check" = 1 ] || exit 0

# ---- the checks -------------------------------------------------------------
failed=0
fail() { echo "package check: $*" >&2; failed=1; }
debs=()
for package in "${packages[@]}"; do debs+=("$out/${package}_${version}_${arch}.deb"); done

if command -v lintian >/dev/null; then
  lintian_out=$(lintian --tag-display-limit 0 "${debs[@]}" 2>&1 | grep -v "^running with root privileges") || true
  [ -n "$lintian_out" ] && echo "$lintian_out"
  if echo "$lintian_out" | grep -q '^E: '; then fail "lintian reports errors"; fi
else
  echo "package check: lintian not installed, skipped" >&2
fi

for package in "${packages[@]}"; do
  for file in "$stage/$package"/usr/share/metainfo/*.xml; do
    [ -e "$file" ] || continue
    if command -v appstreamcli >/dev/null; then
      appstreamcli validate --no-net "$file" >/dev/null || { appstreamcli validate --no-net "$file"; fail "$file"; }
    else
      echo "package check: appstreamcli not installed, metadata not validated" >&2
    fi
  done
  for file in "$stage/$package"/usr/share/applications/*.desktop; do
    [ -e "$file" ] || continue
    if command -v desktop-file-validate >/dev/null; then
      desktop-file-validate "$file" | grep -v ': hint: ' | grep . && fail "$file"
    else
      echo "package check: desktop-file-validate not installed, desktop entries not validated" >&2
    fi
  done
done

# A test install into a scratch root: the packages' files where they
# belong, the maintainer scripts run (udev is not there, so they do nothing).
scratch=$(mktemp -d "${TMPDIR:-/tmp}/vireo-root.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/var/lib/dpkg/updates" "$scratch/var/lib/dpkg/info"
touch "$scratch/var/lib/dpkg/status"
# (The scratch root has no libraries: dpkg is told to install without them.)
if ! dpkg --root="$scratch" --force-depends --force-not-root --force-script-chrootless \
     --log=/dev/null --install "${debs[@]}" >"$scratch.log" 2>&1; then
  cat "$scratch.log" >&2
  fail "dpkg --install into $scratch"
fi
rm -f "$scratch.log"
for file in usr/bin/vireo usr/bin/vireo-qr usr/bin/vireo-virtual-key usr/bin/LumoCompanion usr/bin/Vireo_FIDO_Tool \
            usr/lib/udev/rules.d/70-vireo-keys.rules usr/share/vireo/udev/70-vireo-keys.rules \
            usr/share/man/man1/vireo.1.gz usr/share/bash-completion/completions/vireo \
            usr/share/zsh/vendor-completions/_vireo usr/share/fish/vendor_completions.d/vireo.fish; do
  [ -e "$scratch/$file" ] || fail "the test install has no /$file"
done
installed_version=$("$scratch/usr/bin/vireo" --version) || fail "vireo --version"
[ "$installed_version" = "vireo $version" ] || fail "vireo --version says '$installed_version', not 'vireo $version'"
"$scratch/usr/bin/vireo" help totp add | grep -q -- '--period 30|60' || fail "vireo help totp add"
bash -c "source '$scratch/usr/share/bash-completion/completions/vireo' && complete -p vireo" >/dev/null \
  || fail "the bash completion does not load"
for page in "$scratch"/usr/share/man/man1/*.1.gz; do
  warnings=$(zcat "$page" | groff -ww -z -man 2>&1) || true
  [ -z "$warnings" ] || fail "$page: $warnings"
  man -l "$page" 2>/dev/null | grep -q . || fail "$page does not render"
done
dpkg --root="$scratch" --log=/dev/null -l "${packages[@]}" | grep -c '^ii' | grep -qx "${#packages[@]}" \
  || fail "dpkg does not list the four packages as installed in $scratch"

if [ "$failed" = 0 ]; then echo "package check: ok (${#debs[@]} packages)"; fi
exit "$failed"
