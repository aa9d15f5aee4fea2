#!/usr/bin/env bash
# Installs the Debian 12 packages needed to build, test and run the project
# (the list is scripts/debian-packages.txt).
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t packages < <(grep -v '^#' scripts/debian-packages.txt | tr -s ' \t' '\n' | grep -v '^$')
sudo=""
if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${packages[@]}"
