#!/usr/bin/env bash
# The install tree: `cmake --install` into a DESTDIR holds every file the
# packaging promises; the header, library and pkg-config file build a program;
# the service unit, the udev rule, the sysusers file and the manual pages pass
# the system's own checkers where this machine has them.
# Usage: install_tree_test.sh BUILD_DIR MANIFEST
set -euo pipefail
build=$1
manifest=$2
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
fail=0
problem() { echo "FAIL: $*"; fail=1; }

DESTDIR=$dest cmake --install "$build" >"$dest.log" 2>&1 || { cat "$dest.log"; exit 1; }
rm -f "$dest.log"

# Every promised file, and executables executable.
while read -r kind path; do
    [ -n "$path" ] || continue
    if [ ! -f "$dest$path" ]; then
        problem "missing $path"
    elif [ "$kind" = bin ] && [ ! -x "$dest$path" ]; then
        problem "not executable: $path"
    fi
done <"$manifest"
path_of() { awk -v k="$1" '$1 == k { print $2; exit }' "$manifest"; }

# A reinstall keeps the administrator's settings file.
conf=$dest$(path_of conf)
echo "DEBUGLEVEL=8" >"$conf"
DESTDIR=$dest cmake --install "$build" >/dev/null 2>&1
grep -qx "DEBUGLEVEL=8" "$conf" || problem "a reinstall replaced $(path_of conf)"

# The header, the library and l350.pc build and run a program.
pcdir=$(dirname "$dest$(path_of pc)")
flags=$(PKG_CONFIG_SYSROOT_DIR=$dest PKG_CONFIG_PATH=$pcdir PKG_CONFIG_LIBDIR=$pcdir \
    pkg-config --cflags --libs l350) || problem "pkg-config does not know l350"
cat >"$dest/client.c" <<'C'
#include <l350.h>
#include <stdio.h>
int main(void)
{
    LPDEVICE_LIST_ENTRY list = 0;
    DWORD count = 0;
    if (!GetDeviceList(&list, &count))
        return 1;
    DestroyDeviceList(list);
    printf("%u\n", (unsigned)count);
    return 0;
}
C
# shellcheck disable=SC2086
if cc -std=c99 -Wall -Werror -o "$dest/client" "$dest/client.c" $flags; then
    libdir=$(dirname "$dest$(path_of lib)")
    # A library built with a sanitizer needs the sanitizer's run time loaded
    # first in a program that was built without it.
    preload=$(ldd "$dest$(path_of lib)" 2>/dev/null | awk '/lib(a|t|ub)san/ {print $3}' | paste -sd: -)
    L350_IPC_NAMESPACE=installtest$$ LD_LIBRARY_PATH=$libdir LD_PRELOAD=$preload "$dest/client" >/dev/null ||
        problem "a program built against the installed library fails"
else
    problem "the installed header and library do not build a program"
fi

# The service unit (its program replaced by one that exists when the service
# is not part of this build).
unit=$dest$(path_of unit)
if command -v systemd-analyze >/dev/null; then
    exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
    program=$dest$exec_start
    [ -x "$program" ] || program=/bin/true
    sed "s#^ExecStart=.*#ExecStart=$program#" "$unit" >"$dest/l350d.service"
    out=$(systemd-analyze verify --man=no "$dest/l350d.service" 2>&1) || problem "systemd-analyze: $out"
    [ -z "$out" ] || problem "systemd-analyze verify: $out"
    for key in Type=notify DevicePolicy=closed "DeviceAllow=char-usb_device rw" \
        ProtectSystem=strict ProtectHome=yes PrivateTmp=yes NoNewPrivileges=yes \
        SupplementaryGroups=scanner Group=scanner RuntimeDirectory=l350 \
        RuntimeDirectoryMode=2770 RuntimeDirectoryPreserve=yes; do
        grep -qx "$key" "$unit" || problem "unit lacks $key"
    done
    # The objects' folder /run/l350 must stay the one the users' applications see.
    if grep -Eq '^(TemporaryFileSystem|InaccessiblePaths)=.*/run(/l350)?( |:|$)' "$unit"; then
        problem "the unit hides its objects from the users' applications"
    fi
else
    echo "SKIP: systemd-analyze not installed"
fi

# The udev rule.
rule=$dest$(path_of rule)
if command -v udevadm >/dev/null && udevadm verify --help >/dev/null 2>&1; then
    out=$(udevadm verify --no-style "$rule" 2>&1) || problem "udevadm verify: $out"
else
    echo "SKIP: udevadm verify not available (systemd 253 and later); checking the form"
    # Every rule line: KEY op "value" pairs separated by ", ".
    pair='[A-Z_]+(\{[^}]+\})?(==|!=|=|\+=|-=|:=)"[^"]*"'
    if grep -Ev '^\s*(#|$)' "$rule" | grep -Evq "^$pair(, $pair)*$"; then
        problem "malformed udev rule line: $(grep -Ev '^\s*(#|$)' "$rule" | grep -Ev "^$pair(, $pair)*$")"
    fi
fi
for key in 'GROUP="scanner"' 'TAG+="uaccess"' 'ATTR{power/control}="on"'; do
    grep -qF "$key" "$rule" || problem "udev rule lacks $key"
done

# The sysusers file (checked against the install tree, never the machine).
if command -v systemd-sysusers >/dev/null; then
    mkdir -p "$dest/etc"
    out=$(systemd-sysusers --dry-run --root="$dest" "$dest$(path_of sysusers)" 2>&1) ||
        problem "systemd-sysusers: $out"
    grep -qE '^g scanner ' "$dest$(path_of sysusers)" || problem "sysusers lacks the group scanner"
else
    echo "SKIP: systemd-sysusers not installed"
fi

# The manual pages render without warnings.
if command -v groff >/dev/null; then
    grep -E '^man ' "$manifest" | while read -r _ page; do
        out=$(groff -man -Tutf8 -ww -z "$dest$page" 2>&1)
        [ -z "$out" ] || { echo "FAIL: $page: $out"; exit 1; }
    done || fail=1
fi

exit $fail
