#!/usr/bin/env bash
# Makes the Debian package from a built tree and checks it: the files it holds,
# its control data and maintainer scripts, and its systemd unit. Run as root it
# also installs the package, runs /usr/bin/sms -v and removes it again.
#
#   deploy/package_test.sh BUILD_DIR
#
# The package is written to a temporary directory, never left installed, and
# nothing on the machine is touched when an sms package or user already exists.
# Where the package's dependencies are not all installed (Debian's libnode108
# cannot be where another Node.js owns the node packages), the install step is
# skipped, unless SMS_PACKAGE_TEST_FORCE_DEPENDS=1 installs it regardless.
set -euo pipefail

if [ $# -ne 1 ] || [ ! -f "$1/CPackConfig.cmake" ]; then
  echo "usage: $0 BUILD_DIR (a configured and built tree that includes deploy/packaging.cmake)" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
work=$(mktemp -d)
installed=0
manifest_was_there=0
[ -e "$build/install_manifest.txt" ] && manifest_was_there=1

cleanup() {
  if [ "$installed" = 1 ]; then
    dpkg --purge sms >/dev/null 2>&1 || echo "package_test: could not purge sms: remove it by hand" >&2
  fi
  # cpack's staging install writes this manifest into the tree.
  if [ "$manifest_was_there" = 0 ]; then rm -f "$build/install_manifest.txt"; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
skip() { echo "SKIP: $*"; }

make_package() {
  if ! (cd "$build" && cpack -G DEB -B "$work/out") >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log" >&2
    echo "FAIL: cpack -G DEB" >&2
    exit 1
  fi
  local debs=("$work"/out/*.deb)
  if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
    echo "FAIL: expected one .deb in $work/out, found: ${debs[*]}" >&2
    exit 1
  fi
  deb=${debs[0]}
  echo "package: $(basename "$deb")"
}

check_contents() {
  dpkg-deb --contents "$deb" >"$work/contents"
  local path
  for path in ./usr/bin/sms ./usr/bin/sms-js-evaluator; do
    grep -Eq "^-rwxr-xr-x .* $path\$" "$work/contents" || fail "$path missing or not executable"
  done
  for path in ./usr/share/sms/node_modules/moment/moment.js ./usr/share/sms/node_modules/lodash/lodash.js \
    ./etc/sms/sms.yaml ./lib/systemd/system/sms.service; do
    grep -Eq "^-rw-r--r-- .* $path\$" "$work/contents" || fail "$path missing"
  done
}

check_control() {
  dpkg-deb --control "$deb" "$work/control"
  [ "$(dpkg-deb --field "$deb" Package)" = sms ] || fail "package name is not sms"
  local field
  for field in Version Maintainer Section Depends; do
    [ -n "$(dpkg-deb --field "$deb" "$field")" ] || fail "control field $field is empty"
  done
  grep -qx /etc/sms/sms.yaml "$work/control/conffiles" 2>/dev/null || fail "/etc/sms/sms.yaml is not a conffile"
  local script
  for script in postinst postrm; do
    [ -x "$work/control/$script" ] || fail "maintainer script $script missing or not executable"
    sh -n "$work/control/$script" || fail "maintainer script $script does not parse"
  done
}

check_unit() {
  if ! command -v systemd-analyze >/dev/null 2>&1; then
    skip "systemd-analyze not found: the unit is not verified"
    return
  fi
  # The unit as packaged, its ExecStart pointed at the unpacked program (the
  # check wants the program to exist).
  dpkg-deb -x "$deb" "$work/root"
  mkdir -p "$work/unit"
  sed "s|^ExecStart=/usr/bin/sms |ExecStart=$work/root/usr/bin/sms |" \
    "$work/root/lib/systemd/system/sms.service" >"$work/unit/sms.service"
  grep -q "^ExecStart=$work/root/usr/bin/sms --conf /etc/sms/sms.yaml\$" "$work/unit/sms.service" ||
    fail "sms.service does not start /usr/bin/sms --conf /etc/sms/sms.yaml"
  if ! systemd-analyze verify "$work/unit/sms.service" >"$work/verify.log" 2>&1; then
    cat "$work/verify.log" >&2
    fail "systemd-analyze verify sms.service"
  elif grep -Eq "Failed to parse|Unknown key|Unknown section|ignoring" "$work/verify.log"; then
    cat "$work/verify.log" >&2
    fail "systemd-analyze verify: sms.service has settings systemd ignores"
  elif [ -s "$work/verify.log" ]; then
    cat "$work/verify.log"
  fi
}

# Why the install step cannot run here, or nothing when it can.
install_blocker() {
  if [ "$(id -u)" != 0 ]; then
    echo "not running as root"
  elif dpkg-query -W -f='${Status}' sms 2>/dev/null | grep -q installed; then
    echo "a package named sms is already installed on this machine"
  elif getent passwd sms >/dev/null; then
    echo "a user named sms already exists (purging the package would delete it)"
  fi
}

# The package's dependencies that this machine lacks, or nothing.
unmet_dependencies() {
  printf 'Source: sms-probe\n\nPackage: sms-probe\nArchitecture: any\n' >"$work/probe-control"
  # It exits 1 when something is unmet: the list it prints is the answer.
  { dpkg-checkbuilddeps -d "$(dpkg-deb --field "$deb" Depends)" "$work/probe-control" 2>&1 || true; } |
    sed -n 's/.*Unmet build dependencies: //p'
}

install_run_remove() {
  local blocker unmet force=()
  blocker=$(install_blocker)
  if [ -n "$blocker" ]; then
    skip "install step: $blocker"
    return
  fi
  unmet=$(unmet_dependencies)
  if [ -n "$unmet" ]; then
    if [ "${SMS_PACKAGE_TEST_FORCE_DEPENDS:-0}" != 1 ]; then
      skip "install step: dependencies not installed here: $unmet (SMS_PACKAGE_TEST_FORCE_DEPENDS=1 installs anyway)"
      return
    fi
    echo "installing with unmet dependencies: $unmet"
    force=(--force-depends)
  fi

  installed=1
  if ! dpkg -i "${force[@]}" "$deb" >"$work/dpkg.log" 2>&1; then
    cat "$work/dpkg.log" >&2
    fail "dpkg -i"
    return
  fi
  getent passwd sms >/dev/null || fail "postinst did not create the user sms"
  local version expected
  version=$(/usr/bin/sms -v 2>&1) || fail "/usr/bin/sms -v exited with $?"
  expected=$(dpkg-deb --field "$deb" Version)
  expected=${expected%-*}
  case "$version" in
    *"$expected"*) echo "installed: $version" ;;
    *) fail "/usr/bin/sms -v printed '$version', expected version $expected" ;;
  esac

  dpkg -r sms >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -r sms"; }
  [ ! -e /usr/bin/sms ] || fail "dpkg -r left /usr/bin/sms"
  [ -e /etc/sms/sms.yaml ] || fail "dpkg -r removed the conffile (only purge should)"
  dpkg --purge sms >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg --purge sms"; }
  installed=0
  [ ! -e /etc/sms/sms.yaml ] || fail "purge left /etc/sms/sms.yaml"
  ! getent passwd sms >/dev/null || fail "purge left the user sms"
}

make_package
check_contents
check_control
check_unit
install_run_remove

if [ "$failures" -gt 0 ]; then
  echo "package_test: $failures check(s) failed" >&2
  exit 1
fi
echo "package_test: OK"
