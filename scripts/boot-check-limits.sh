#!/bin/sh
# Run as root inside a booted machine with the package installed (for example by a tool that boots a
# minimal Debian with systemd): the open-file limit the service gets from its unit, and the connection
# limit the server derives from it and from the memory. Exit status 0 when both are as the unit means.
set -u
fail() { echo "FAIL: $*"; journalctl -u tallyboard --no-pager | tail -n 20; exit 1; }
for _ in $(seq 50); do
  journalctl -u tallyboard --no-pager | grep -q 'Connection limit:' && break
  sleep 0.2
done
pid=$(systemctl show -p MainPID --value tallyboard)
[ "${pid:-0}" -gt 0 ] || fail "the service is not running"
# The unit asks for 65536; a machine whose own ceiling (the service manager's hard limit) is lower,
# such as a container, grants that.
ceiling=$(awk '/^Max open files/ {print $5}' /proc/1/limits)
nofile=$((ceiling < 65536 ? ceiling : 65536))
files=$(awk '/^Max open files/ {print $4 " " $5}' "/proc/$pid/limits")
echo "open files (soft hard): $files (the unit asks for 65536, the machine's ceiling is $ceiling)"
[ "$files" = "$nofile $nofile" ] || fail "open-file limit $files, not $nofile $nofile"
line=$(journalctl -u tallyboard --no-pager -o cat | grep -m1 'Connection limit:')
echo "$line"
mem_kib=$(awk '/^MemTotal/ {print $2}' /proc/meminfo)
by_memory=$((mem_kib / 4 / 32))
by_files=$((nofile - 256))
want=$((by_memory < by_files ? by_memory : by_files))
got=$(echo "$line" | sed -n 's/.*Connection limit: \([0-9]*\) connections (open-file limit \([0-9]*\).*/\1 \2/p')
set -- $got
[ "${2:-}" = "$nofile" ] || fail "the server saw open-file limit ${2:-none}"
# The program reads the physical memory, which MemTotal shows less what the kernel keeps for itself.
most=$((want * 11 / 10 < by_files ? want * 11 / 10 : by_files))
[ "$1" -ge "$want" ] && [ "$1" -le "$most" ] || fail "connection limit $1, expected about $want"
echo "connection limit $1 (expected about $want: ${mem_kib} KiB of memory, $nofile descriptors)"
