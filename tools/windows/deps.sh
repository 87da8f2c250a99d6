#!/usr/bin/env bash
# Builds the libraries the Windows build needs and Debian ships no mingw
# build of, from Debian's own source packages, static, with the mingw-w64
# toolchain (cmake/mingw-w64.cmake's compilers):
#   libarchive  zip only, with zlib (Debian's libz-mingw-w64-dev): reading
#               and writing, no other format, filter or library
#   OpenSSL     libcrypto and libssl (the mingw64 target), no programs
#
#   bash tools/windows/deps.sh BUILD_FOLDER
# prints the finished prefix (include/ and lib/) as its last line, and points
# BUILD_FOLDER/windows-deps/current at it, where CMakeLists.txt looks when
# GEARLOFT_WINDOWS_DEPS is not given.
#
# The cache: GEARLOFT_WINDOWS_DEPS_CACHE when set, else
# BUILD_FOLDER/windows-deps. One prefix per key; the key is
#   libarchive-<version>.openssl-<version>.<hash>
# with the source packages' versions as the private package lists name them
# and a hash of this script, the compiler's version and the zlib package's
# version, so a new Debian version or a changed recipe builds anew and
# anything else reuses what is there.
#
# The sources come through apt-get with a configuration of the cache's own
# (apt/ in the cache: an empty source list, a copy of the machine's Debian
# entry with Types: deb-src, its own package lists and package cache), so
# the machine's apt configuration and state are never changed. The lists are
# fetched again when they are older than a day.
#
# Crash-safe and shared: the cache is used under a lock (flock on
# <cache>/lock), so a second run at the same time waits and then finds the
# first one's result; a build goes into <cache>/.building-<key>, renamed
# into place only when complete, and what a run that died left there is
# removed by the next one.
set -euo pipefail
ROOT=$(cd "$(dirname "$(readlink -f "$0")")/../.." && pwd)
SELF=$(readlink -f "$0")
BUILD=${1:?usage: deps.sh BUILD_FOLDER}
mkdir -p "$BUILD"
BUILD=$(cd "$BUILD" && pwd)
CACHE=${GEARLOFT_WINDOWS_DEPS_CACHE:-$BUILD/windows-deps}
mkdir -p "$CACHE" "$BUILD/windows-deps"
CACHE=$(cd "$CACHE" && pwd)
TRIPLE=x86_64-w64-mingw32
CC=$TRIPLE-gcc-posix
JOBS=${GEARLOFT_WINDOWS_DEPS_JOBS:-$(nproc)}

say() { echo "[windows-deps] $*" >&2; }

exec 9>"$CACHE/lock"
if ! flock -n 9; then
  say "waiting for another run on $CACHE"
  flock 9
fi

# ---- the private apt configuration -------------------------------------------
APT=$CACHE/apt
mkdir -p "$APT/sources.list.d" "$APT/lists/partial" "$APT/cache/archives/partial" "$APT/tmp"
chmod 1777 "$APT/tmp"
: >"$APT/sources.list"
sed 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources >"$APT/sources.list.d/debian.sources.new"
mv "$APT/sources.list.d/debian.sources.new" "$APT/sources.list.d/debian.sources"
# Dir::Cache keeps apt's package cache out of /var/cache/apt; with the lists
# in a folder of root's own, downloads run as root (the _apt user could not
# write there) instead of falling back with a warning; apt's temporary files
# go to a folder anyone may write to (/tmp is not, on some machines).
APT_OPTS=(-o "Dir::Etc::SourceList=$APT/sources.list" -o "Dir::Etc::SourceParts=$APT/sources.list.d"
          -o "Dir::State::Lists=$APT/lists" -o "Dir::Cache=$APT/cache" -o "APT::Sandbox::User=root")
apt_run() { TMPDIR=$APT/tmp "$@"; }
if [ -z "$(find "$APT/lists" -maxdepth 1 -name '*Sources*' -mmin -1440 -print -quit)" ]; then
  say "fetching the source package lists"
  apt_run apt-get "${APT_OPTS[@]}" -qq update >&2
fi

# The version apt-get source would fetch, from its .dsc file's name.
source_version() {
  local uri
  uri=$(apt_run apt-get "${APT_OPTS[@]}" -qq source --print-uris "$1" | awk '{print $2}' | grep '\.dsc$' | head -n1)
  [ -n "$uri" ] || { say "no source package $1 in the lists"; exit 1; }
  uri=${uri#"$1"_}
  echo "${uri%.dsc}"
}
ARCHIVE_VERSION=$(source_version libarchive)
OPENSSL_VERSION=$(source_version openssl)
RECIPE_HASH=$( { cat "$SELF"; "$CC" --version | head -n1; dpkg-query -W -f='${Version}' libz-mingw-w64-dev; } |
               sha256sum | cut -c1-12)
KEY=$(printf 'libarchive-%s.openssl-%s.%s' "$ARCHIVE_VERSION" "$OPENSSL_VERSION" "$RECIPE_HASH" | tr -c 'A-Za-z0-9.+_\n-' '_')
PREFIX=$CACHE/$KEY

publish() {
  ln -sfn "$PREFIX" "$BUILD/windows-deps/current.new"
  mv -T "$BUILD/windows-deps/current.new" "$BUILD/windows-deps/current"
  echo "$PREFIX"
}

if [ -f "$PREFIX/BUILT" ]; then
  publish
  exit 0
fi

# ---- a build ----------------------------------------------------------------
rm -rf "$CACHE"/.building-*
WORK=$CACHE/.building-$KEY
OUT=$WORK/prefix
mkdir -p "$WORK/src" "$OUT/include" "$OUT/lib"
trap 'rm -rf "$WORK"' EXIT

say "fetching the sources: libarchive $ARCHIVE_VERSION, openssl $OPENSSL_VERSION"
(cd "$WORK/src" && apt_run apt-get "${APT_OPTS[@]}" -qq source --download-only \
  "libarchive=$ARCHIVE_VERSION" "openssl=$OPENSSL_VERSION" >&2)
# Debian's patches applied, as Debian builds them; the signature of the
# upstream tarball is not checked here (apt checked the .dsc's checksums).
for dsc in "$WORK"/src/*.dsc; do
  name=$(basename "$dsc" .dsc)
  (cd "$WORK/src" && dpkg-source --no-check -x "$dsc" "${name%%_*}" >/dev/null)
done

start=$SECONDS
say "building libarchive"
# Its configuration runs some 400 checks one after the other, each a small
# build: Ninja starts them faster than make.
if command -v ninja >/dev/null; then GENERATOR=Ninja; else GENERATOR="Unix Makefiles"; fi
# Zip with zlib and nothing else, zlib the static library (its headers would
# otherwise be read as a DLL's). CMake 3.25 crashes on the try-run of zlib's
# Windows calling convention when cross-compiling: its result is given here.
cmake -S "$WORK/src/libarchive" -B "$WORK/libarchive-build" -G "$GENERATOR" \
  -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_FLAGS_RELEASE=-O2 -DCMAKE_C_COMPILER_LAUNCHER= \
  -DZLIB_LIBRARY=/usr/$TRIPLE/lib/libz.a -DZLIB_INCLUDE_DIR=/usr/$TRIPLE/include \
  -DZLIB_WINAPI_EXITCODE=1 -DZLIB_WINAPI_EXITCODE__TRYRUN_OUTPUT= -DPOSIX_REGEX_LIB=NONE \
  -DENABLE_ZLIB=ON -DENABLE_OPENSSL=OFF -DENABLE_MBEDTLS=OFF -DENABLE_NETTLE=OFF -DENABLE_CNG=OFF \
  -DENABLE_LIBB2=OFF -DENABLE_LZ4=OFF -DENABLE_LZO=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DENABLE_BZip2=OFF \
  -DENABLE_LIBXML2=OFF -DENABLE_EXPAT=OFF -DENABLE_PCREPOSIX=OFF -DENABLE_LIBGCC=OFF -DENABLE_ICONV=OFF \
  -DENABLE_ACL=OFF -DENABLE_XATTR=OFF -DENABLE_TAR=OFF -DENABLE_CPIO=OFF -DENABLE_CAT=OFF -DENABLE_TEST=OFF \
  -DENABLE_COVERAGE=OFF -DENABLE_INSTALL=OFF -DENABLE_WERROR=OFF >"$WORK/libarchive-configure.log" 2>&1 ||
  { cat "$WORK/libarchive-configure.log" >&2; exit 1; }
cmake --build "$WORK/libarchive-build" -j"$JOBS" --target archive_static >"$WORK/libarchive-build.log" 2>&1 ||
  { tail -n 60 "$WORK/libarchive-build.log" >&2; exit 1; }
# Named libarchive_static.a on Windows, beside where an import library would be.
cp "$WORK/libarchive-build/libarchive/libarchive_static.a" "$OUT/lib/libarchive.a"
cp "$WORK/src/libarchive/libarchive/archive.h" "$WORK/src/libarchive/libarchive/archive_entry.h" "$OUT/include/"
say "libarchive built in $((SECONDS - start)) s"

start=$SECONDS
say "building OpenSSL"
# The libraries alone. What nothing here uses is left out: engines, modules
# and loading code at run time, the legacy provider and old or national
# ciphers, DTLS, SSL 3, certificate transparency, SRP and the like. TLS 1.2
# and 1.3 with ECDSA or RSA certificates, X.509 making, SHA-2, Ed25519 and
# BLAKE2b stay.
(cd "$WORK/src/openssl" && ./Configure mingw64 --cross-compile-prefix=$TRIPLE- --prefix=/ \
  no-shared no-module no-dso no-engine no-legacy no-tests no-ui-console no-autoload-config \
  no-async no-comp no-ct no-srp no-srtp no-sctp no-ssl3 no-dtls no-psk no-ocsp no-cms no-ts no-rfc3779 \
  no-aria no-bf no-camellia no-cast no-des no-dsa no-idea no-md4 no-mdc2 no-rc2 no-rc4 no-rc5 no-seed \
  no-sm2 no-sm3 no-sm4 no-whirlpool no-siphash no-gost no-ec2m no-scrypt no-capieng no-padlockeng no-afalgeng \
  CC=gcc-posix -O2 >"$WORK/openssl-configure.log" 2>&1) ||
  { cat "$WORK/openssl-configure.log" >&2; exit 1; }
make -C "$WORK/src/openssl" -j"$JOBS" build_libs >"$WORK/openssl-build.log" 2>&1 ||
  { tail -n 60 "$WORK/openssl-build.log" >&2; exit 1; }
cp "$WORK/src/openssl/libcrypto.a" "$WORK/src/openssl/libssl.a" "$OUT/lib/"
mkdir -p "$OUT/include/openssl"
cp "$WORK"/src/openssl/include/openssl/*.h "$OUT/include/openssl/"
say "OpenSSL built in $((SECONDS - start)) s"

printf 'libarchive %s\nopenssl %s\n' "$ARCHIVE_VERSION" "$OPENSSL_VERSION" >"$OUT/BUILT"
rm -rf "$PREFIX"
mv -T "$OUT" "$PREFIX"
publish
