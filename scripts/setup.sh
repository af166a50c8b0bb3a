#!/usr/bin/env bash
# Installs everything the service, its tests and its benchmarks need on Debian 12.
# Idempotent and non-interactive: safe to run again; it only installs what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
export DEBIAN_FRONTEND=noninteractive

APT_PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates curl
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libyaml-cpp-dev libtoml11-dev libfmt-dev libcli11-dev
  libhiredis-dev libmongoc-dev libbson-dev
  libcurl4-openssl-dev libssl-dev uuid-dev openssl
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  redis-server redis-tools
  prometheus dpkg-dev systemd
  clang clang-format clang-tidy libclang-rt-14-dev libcpp-httplib-dev ccache
  nodejs npm golang-go python3
)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# The machine may already carry newer Node.js and Go toolchains; keep them.
if command -v node >/dev/null 2>&1; then missing=("${missing[@]/nodejs}"); missing=("${missing[@]/npm}"); fi
if command -v go >/dev/null 2>&1; then missing=("${missing[@]/golang-go}"); fi
pkgs=()
for p in "${missing[@]}"; do [ -n "$p" ] && pkgs+=("$p"); done
if [ ${#pkgs[@]} -gt 0 ]; then
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${pkgs[@]}"
fi

# V8 comes from Debian's libnode. Where a newer Node.js already owns the node
# packages' names (its /usr/include/node belongs to that Node.js, without a
# libnode.so), unpack libnode into a private prefix instead of replacing it.
# CMake looks for libnode.so in the system first, then in this prefix.
LIBNODE_PREFIX="$ROOT/.deps/libnode"
LIBNODE_SYSTEM=/usr/lib/x86_64-linux-gnu/libnode.so
if [ ! -e "$LIBNODE_SYSTEM" ] && [ ! -e "$LIBNODE_PREFIX/usr/lib/x86_64-linux-gnu/libnode.so" ]; then
  apt-get update -qq
  # Install from Debian only when that removes nothing (never replace the machine's Node.js).
  if apt-get install -s --no-install-recommends libnode-dev 2>/dev/null | grep -q '^Inst libnode-dev' &&
     ! apt-get install -s --no-install-recommends libnode-dev 2>/dev/null | grep -q '^Remv '; then
    apt-get install -y -qq --no-install-recommends libnode-dev
  else
    apt-get install -y -qq --no-install-recommends libuv1 libicu72 libssl3 libc-ares2 libnghttp2-14 libbrotli1 zlib1g
    tmp=$(mktemp -d)
    (cd "$tmp" && apt-get download libnode108 libnode-dev)
    mkdir -p "$LIBNODE_PREFIX"
    for deb in "$tmp"/*.deb; do dpkg -x "$deb" "$LIBNODE_PREFIX"; done
    ln -sf libnode.so.108 "$LIBNODE_PREFIX/usr/lib/x86_64-linux-gnu/libnode.so"
    rm -rf "$tmp"
  fi
fi

# Script libraries embedded in the binary, and the test stand-ins' Node packages,
# at the exact versions of the lockfiles.
for dir in third_party/js tests/standins; do
  if [ -f "$dir/package.json" ]; then
    (cd "$dir" && if [ -f package-lock.json ]; then npm ci --no-audit --no-fund --silent; else npm install --no-audit --no-fund --silent; fi)
  fi
done

# The Go modules of the gateway stand-in and of the protoc plugins that generate
# its code (CMake builds it; fetched here so that the build needs no network).
(cd tests/standins/zeebe && GOFLAGS=-mod=mod go mod download)

# A MongoDB-wire-compatible server for the tests.
GOBIN_DIR="$ROOT/.deps/bin"
# A plain `go install` leaves build/version/version.txt empty and the binary
# panics at start, so build from a writable copy of the module with the version
# file filled in.
if ! "$GOBIN_DIR/ferretdb" --version >/dev/null 2>&1; then
  mkdir -p "$GOBIN_DIR"
  if ferret_mod=$(GOFLAGS=-mod=mod go mod download -json github.com/FerretDB/FerretDB@v1.24.2 |
      sed -n 's/^[[:space:]]*"Dir": "\(.*\)",$/\1/p') && [ -n "$ferret_mod" ]; then
    ferret_src=$(mktemp -d)
    cp -r "$ferret_mod/." "$ferret_src" && chmod -R u+w "$ferret_src"
    echo v1.24.2 >"$ferret_src/build/version/version.txt"
    (cd "$ferret_src" && GOFLAGS=-mod=mod go build -o "$GOBIN_DIR/ferretdb" ./cmd/ferretdb) ||
      echo "warning: ferretdb could not be built; MongoDB tests will be skipped" >&2
    rm -rf "$ferret_src"
  else
    echo "warning: ferretdb could not be downloaded; MongoDB tests will be skipped" >&2
  fi
fi
echo "setup: done"
