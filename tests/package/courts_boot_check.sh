#!/bin/bash
# Two more courts on one booted machine beside tallyboard.service: tallyboard@court1 and
# tallyboard@court2, each with its own port, state, instance name and log, in the plain unit's
# sandbox, all three sharing UDP port 5353, each keeping its own state across a restart.
# Run from the project root: ../shared/tools/boot-machine tests/package/courts_boot_check.sh dist/tallyboard_*_amd64.deb
set -u
fail() { echo "FAIL: $*"; journalctl -b --no-pager -u 'tallyboard*' | tail -n 30; exit 1; }
ok() { echo "ok: $*"; }

up() {  # port: waits for the server to answer
  for _ in $(seq 50); do curl -sf "http://127.0.0.1:$1/api/state" >/dev/null && return 0; sleep 0.2; done
  fail "nothing answers on port $1"
}
state() { curl -sf "http://127.0.0.1:$1/api/state"; }

echo 'TALLYBOARD_OPTS="-port 3001 -usb=false"' >/etc/default/tallyboard-court1
echo 'TALLYBOARD_OPTS="-port 3002 -usb=false -instance Court-2"' >/etc/default/tallyboard-court2
systemctl enable --now tallyboard@court1 tallyboard@court2 2>/dev/null || fail "enable --now"
for p in 3000 3001 3002; do up $p; done
ok "tallyboard, tallyboard@court1 and tallyboard@court2 serve on 3000, 3001, 3002"

curl -sf -X POST 'http://127.0.0.1:3001/api/score?team=red' >/dev/null &&
curl -sf -X POST 'http://127.0.0.1:3001/api/score?team=red' >/dev/null &&
curl -sf -X POST 'http://127.0.0.1:3002/api/score?team=green' >/dev/null || fail "scoring"
before="$(state 3000) $(state 3001) $(state 3002)"
expected='{"current_round":1,"green_score":0,"red_score":0,"rounds":[]} {"current_round":1,"green_score":0,"red_score":2,"rounds":[]} {"current_round":1,"green_score":1,"red_score":0,"rounds":[]}'
[ "$before" = "$expected" ] || fail "states: $before"
for n in 1 2; do
  [ -s /var/lib/private/tallyboard-court$n/state.json ] || fail "no state file for court$n"
done
[ -e /var/lib/private/tallyboard/state.json ] && fail "court scores went to the plain unit's state"
ok "each court scores and saves on its own: $(ls -d /var/lib/tallyboard-* | tr "\n" " ")"

systemctl restart tallyboard@court1 tallyboard@court2 || fail "restart"
for p in 3001 3002; do up $p; done
after="$(state 3000) $(state 3001) $(state 3002)"
[ "$after" = "$expected" ] || fail "states after the restart: $after"
ok "each court keeps its own state across a restart"

journalctl -b --no-pager -u tallyboard@court1 | grep -q 'Registered mDNS service: court1._tallyboard._tcp.local. on port 3001' ||
  fail "court1 is not announced under its unit's name"
journalctl -b --no-pager -u tallyboard@court2 | grep -q 'Registered mDNS service: Court-2._tallyboard._tcp.local. on port 3002' ||
  fail "court2 is not announced under the name its options give"
journalctl -b --no-pager -u tallyboard@court1 | grep -q 'Loaded state from /var/lib/tallyboard-court1 (round 1)' ||
  fail "court1 did not load its own state"
ok "instance names: the unit's, or the options'; each loads its own state"

# Every responder holds UDP port 5353 (IPv4 and IPv6): local port 14E9 in /proc/net/udp*.
for f in /proc/net/udp /proc/net/udp6; do
  n=$(awk '$2 ~ /:14E9$/' "$f" | wc -l)
  [ "$n" -ge 3 ] || fail "$n sockets on port 5353 in $f"
done
ok "three processes share UDP port 5353"

props=DynamicUser,User,LimitNOFILE,CapabilityBoundingSet,NoNewPrivileges,ProtectSystem,ProtectHome,PrivateTmp,PrivateIPC,ProtectHostname,ProtectClock,ProtectKernelTunables,ProtectKernelModules,ProtectKernelLogs,ProtectControlGroups,ProtectProc,RestrictNamespaces,RestrictRealtime,RestrictSUIDSGID,LockPersonality,MemoryDenyWriteExecute,PrivateMounts,RemoveIPC,KeyringMode,RestrictAddressFamilies,SystemCallArchitectures,SystemCallFilter,SystemCallErrorNumber,SupplementaryGroups,DevicePolicy,DeviceAllow,UMask,StateDirectoryMode,Restart,RestartUSec
plain=$(systemctl show -p "$props" tallyboard.service | sed '/^User=/d')
court=$(systemctl show -p "$props" tallyboard@court1.service | sed '/^User=/d')
[ "$plain" = "$court" ] || { diff <(echo "$plain") <(echo "$court"); fail "the template's sandbox or limits differ"; }
ok "the template's sandbox and limits are the plain unit's"

systemctl start tallyboard@court3 2>/dev/null && fail "a court without an options file started"
ok "a court without its options file does not start (it would take port 3000)"
