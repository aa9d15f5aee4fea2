#!/usr/bin/env bash
# Installs the Debian 12 packages needed to build, test and run the project.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    libusb-1.0-0-dev libsystemd-dev libpng-dev
    umockdev libumockdev-dev
    qt6-base-dev fonts-dejavu-core
    binutils
)

sudo=""
if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${packages[@]}"
