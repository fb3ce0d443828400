#!/usr/bin/env bash
# kivo.sh run | test | sanitize | build | package: installs what is missing, builds, then starts kivo or runs the tests.
set -euo pipefail
cd "$(dirname "$0")"
here=$(pwd)

PACKAGES=(build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-svg-dev libqt6svg6 libgl-dev
  libcurl4-openssl-dev libssl-dev libcpp-httplib-dev libboost-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  xvfb xauth openbox chromium openssl curl locales nginx-light
  libsqlite3-dev libpq-dev libsodium-dev libxlsxwriter-dev unzip postgresql nodejs
  dpkg-dev lintian systemd poppler-utils)

install_packages() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  # npm comes with some nodejs builds; Debian's own npm package only where it did not
  command -v npm >/dev/null 2>&1 || missing+=(npm)
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "kivo: installing ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# The pages' chart library and the browser tests' driver (package-lock.json), again only
# when the lock file changed since the last install.
install_node_modules() {
  if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    npm ci --no-audit --no-fund --loglevel=error >/dev/null
  fi
  scripts/web-vendor.sh
}

build() {
  install_node_modules
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j "$(nproc)"
}

# The Debian packages kivo and kivo-server in build/packages/, from the regular build's
# objects (cmake/packaging.cmake).
package() {
  install_node_modules
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j "$(nproc)" --target kivo_packaged
  rm -f build/packages/*.deb
  (cd build && cpack --config CPackConfig.cmake)
}

build_sanitized() {
  install_node_modules
  CC=clang CXX=clang++ cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Sanitize \
    -DKIVO_SANITIZE=ON -DKIVO_FUZZ=ON >/dev/null
  cmake --build build-asan -j "$(nproc)"
}

# The whole suite again under a comma-decimal locale (made in a temporary folder), so
# no number read or written can come to depend on the process locale.
run_comma_locale() {
  local dir status=0
  dir=$(mktemp -d)
  localedef -i de_DE -f UTF-8 "$dir/de_DE.UTF-8" || [ -d "$dir/de_DE.UTF-8" ] || status=1
  if [ "$(LOCPATH="$dir" LC_ALL=de_DE.UTF-8 locale -k decimal_point 2>&1)" != 'decimal_point=","' ]; then
    echo "kivo: could not make the comma-decimal locale de_DE.UTF-8 in $dir" >&2
    status=1
  else
    echo "kivo: the suite again under LC_ALL=de_DE.UTF-8"
    (cd "$here/build" && LOCPATH="$dir" LC_ALL=de_DE.UTF-8 KIVO_TEST_DECIMAL_COMMA=1 \
      ctest -j "$(nproc)" --output-on-failure) || status=$?
  fi
  rm -rf "$dir"
  return "$status"
}

run_sanitized() {
  build_sanitized
  cd "$here/build-asan"
  ASAN_OPTIONS=detect_stack_use_after_return=1:strict_string_checks=1 \
    LSAN_OPTIONS=suppressions="$here/scripts/lsan.supp":print_suppressions=0 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest -j "$(nproc)" --output-on-failure
}

case "${1:-}" in
  run)
    install_packages
    build
    exec "$here/scripts/run-demo.sh"
    ;;
  test)
    # The regular build's suite, the Debian packages built and checked (contents,
    # lintian, the installed programs start), the same suite again under a comma-decimal locale,
    # then the same suite under AddressSanitizer and UndefinedBehaviorSanitizer (clang,
    # build-asan/) with the fuzz targets for a bounded time each (KIVO_FUZZ_SECONDS, 30).
    install_packages
    build
    (cd build && ctest -j "$(nproc)" --output-on-failure)
    package
    scripts/check-packages.sh build/packages
    run_comma_locale
    run_sanitized
    ;;
  sanitize)
    # Only the sanitized suite and the fuzz targets.
    install_packages
    run_sanitized
    ;;
  build)
    install_packages
    build
    ;;
  package)
    install_packages
    package
    ;;
  *)
    echo "usage: ./kivo.sh run | test | sanitize | build | package" >&2
    exit 2
    ;;
esac
