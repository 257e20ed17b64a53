#!/usr/bin/env bash
# Installs every Debian package that building, running and testing the SMS centre needs.
# Non-interactive; waits for the apt/dpkg lock instead of failing when another apt runs.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  qt6-base-dev qt6-base-dev-tools qt6-qpa-plugins fonts-wqy-zenhei
  libsqlite3-dev sqlite3
  unixodbc unixodbc-dev tdsodbc odbc-postgresql
  libpq-dev postgresql
  libpugixml-dev libcpp-httplib-dev libssl-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  xvfb xauth xdotool trayer x11-utils chromium prometheus
  valgrind python3 curl strace
  clang libclang-rt-14-dev clang-tidy
  adduser man-db systemd
  lintian python3-seccomp util-linux
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

export DEBIAN_FRONTEND=noninteractive
APT_OPTS=(-y -o DPkg::Lock::Timeout=600 -o Acquire::Retries=3)
echo "install-deps: installing ${missing[*]}"
$SUDO apt-get "${APT_OPTS[@]}" update
$SUDO apt-get "${APT_OPTS[@]}" install --no-install-recommends "${missing[@]}"
