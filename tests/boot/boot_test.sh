#!/usr/bin/env bash
# tests/boot/boot_test.sh BUILD_DIR [WORK_DIR]: the packages of BUILD_DIR under a real systemd.
# A Debian 12 root (cached, see below) boots in a container with systemd as PID 1
# (systemd-nspawn -b), the three packages are installed there offline, the units enabled as
# docs/bring-up.md says, and then:
#   - the emulation refuses a machine with a vendor copy of the board's libraries, untouched;
#   - all four units are active, the exchange is 0600 under the producer's umask, tripline takes
#     frames, the console answers and moves both lines, the receiver logs a report with a
#     crossing, a capture is written, the live audit's windows reach the receiver and the
#     console, and no program warns of insecure memory;
#   - tripline killed with SIGKILL is restarted by systemd and the console sends the lines again;
#   - the hardening this host enforces is in force: no capabilities, a system-call filter, a
#     read-only /usr, an address the receiver and the console may not reach (MemoryMax and
#     TasksMax are reported skipped where the host's cgroups cannot enforce them), and the
#     receiver's MQTT set as the docs say (environment file, IPAddressAllow= drop-in);
#   - an upgrade to a newer version keeps the state, the captures and the reports;
#   - apt-get purge removes what the packages and their units made.
# Needs root (CI runs as root); exits 77 (skip) otherwise. The root, with systemd, curl, iproute2
# and the packages' dependencies installed, is made with mmdebstrap once and cached in the model
# cache (boot-amd64, made again when its package list changes); each run boots an overlay of it,
# so the cache is never modified. Everything the container leaves on the host is removed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/common.sh"
source "$TOP/scripts/sysroot.sh"
build=$(cd "${1:?usage: tests/boot/boot_test.sh BUILD_DIR [WORK_DIR]}" && pwd)
work=${2:-$build/tests/boot-work}
factor=${TRIPLINE_TEST_TIME_FACTOR:-1}
fail() { say "FAIL: $*"; exit 1; }
ok() { say "ok: $*"; }
[ "$(id -u)" -eq 0 ] || { say "skipped: the boot test needs root (systemd-nspawn)"; exit 77; }
ensure_packages "${BOOT_PACKAGES[@]}" "${PACKAGE_PACKAGES[@]}"

machine=tripline-boot-$$
cgroup=tripline-boot-$$
nspawn_pid=""
init=""
cleanup() {
  set +e
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    [ -n "$init" ] && kill -s SIGRTMIN+4 "$init" 2>/dev/null # systemd: power off
    for _ in $(seq 1 $((60 * factor))); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.5; done
    # Not gone by then: the container's PID 1 takes everything in its PID namespace with it.
    if kill -0 "$nspawn_pid" 2>/dev/null; then
      [ -n "$init" ] && kill -9 "$init" 2>/dev/null
      kill -9 "$nspawn_pid" 2>/dev/null
    fi
  fi
  # Whatever is still running in this run's cgroup was started by this run: nspawn, the container.
  local procs pid
  for _ in 1 2 3; do
    procs=$(find "/sys/fs/cgroup/systemd/$cgroup" -name cgroup.procs -exec cat {} + 2>/dev/null)
    [ -n "$procs" ] || break
    for pid in $procs; do kill -9 "$pid" 2>/dev/null; done
    sleep 0.5
  done
  [ -n "$nspawn_pid" ] && wait "$nspawn_pid" 2>/dev/null
  # What systemd-nspawn leaves behind: the lock on the root's inode, the payload cgroups below the
  # one this run made for it, and its per-machine folders.
  if mountpoint -q "$work/root"; then
    rm -f "/run/systemd/nspawn/locks/inode-$(stat -c %d:%i "$work/root")"
    # The container's last processes may hold the root for a moment after they were killed.
    for _ in 1 2 3 4 5 6; do umount -R "$work/root" 2>/dev/null && break; sleep 0.5; done
    mountpoint -q "$work/root" && umount -R -l "$work/root"
  fi
  for hierarchy in systemd unified; do
    [ -d "/sys/fs/cgroup/$hierarchy/$cgroup" ] \
      && find "/sys/fs/cgroup/$hierarchy/$cgroup" -depth -type d -exec rmdir {} + 2>/dev/null
  done
  rm -rf "/run/systemd/nspawn/propagate/$machine" "/run/systemd/nspawn/unix-export/$machine"
  rmdir /run/systemd/nspawn/{propagate,unix-export,locks} /run/systemd/nspawn 2>/dev/null
  mountpoint -q "$work/root" || rm -rf "$work/upper" "$work/overlay-work" "$work/root"
}
trap cleanup EXIT
# Stopped by a signal (a time-out, Ctrl-C), the run still cleans up after itself.
trap 'exit 143' TERM INT HUP

# The packages, and a newer version of each for the upgrade (the same files, version +1).
rm -rf "$work"
mkdir -p "$work/debs" "$work/upgrade" "$work/root" "$work/upper" "$work/overlay-work"
(cd "$build" && cpack -G DEB -B "$work/cpack" >"$work/cpack.log" 2>&1) \
  || { cat "$work/cpack.log" >&2; fail "cpack -G DEB failed"; }
mv "$work"/cpack/*.deb "$work/debs/"
version=$(dpkg-deb -f "$work"/debs/tripline_*.deb Version)
for deb in "$work"/debs/*.deb; do
  unpacked=$work/upgrade/unpacked
  rm -rf "$unpacked"
  dpkg-deb -R "$deb" "$unpacked"
  sed -i "s/^Version: .*/Version: $version+1/; s/(= $version)/(= $version+1)/g" "$unpacked/DEBIAN/control"
  dpkg-deb -b "$unpacked" "$work/upgrade/" >/dev/null
done
rm -rf "$work/upgrade/unpacked"

# The root: systemd, the tools the checks use, and every dependency of the packages, so that the
# install in the container (which has no network) needs nothing from outside.
dependencies=$(for deb in "$work"/debs/*.deb; do dpkg-deb -f "$deb" Depends; done \
  | tr ',|' '\n\n' | sed 's/(.*)//; s/ //g' | grep -v '^tripline' | sort -u)
# shellcheck disable=SC2086
ROOT_VARIANT=minbase make_sysroot "$TRIPLINE_CACHE_DIR/boot-amd64" amd64 \
  "the booted-container root (about 40 s, 900 MB)" systemd systemd-sysv dbus curl iproute2 \
  $dependencies
mount -t overlay overlay -o "lowerdir=$TRIPLINE_CACHE_DIR/boot-amd64,upperdir=$work/upper,workdir=$work/overlay-work" "$work/root"
mkdir -p "$work/root/root/debs" "$work/root/root/upgrade"
cp "$work"/debs/*.deb "$work/root/root/debs/"
cp "$work"/upgrade/*.deb "$work/root/root/upgrade/"

# Boot. systemd-nspawn runs in a cgroup of this run's own, so what it leaves there is ours alone.
# It keeps CAP_IPC_LOCK, as a board's systemd has it: without it nspawn also filters mlock out
# for the whole container, and libgcrypt (whose secure memory libssh sets up as it is loaded,
# by OpenCV's videoio through libavformat) then writes "Warning: using insecure memory!".
say "booting the container $machine"
(
  for hierarchy in systemd unified; do
    mkdir -p "/sys/fs/cgroup/$hierarchy/$cgroup"
    echo "$BASHPID" >"/sys/fs/cgroup/$hierarchy/$cgroup/cgroup.procs"
  done
  export SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1
  exec systemd-nspawn -D "$work/root" -M "$machine" -b --private-network --register=no \
    --keep-unit --console=pipe --system-call-filter=bpf --capability=CAP_IPC_LOCK
) >"$work/console.log" 2>&1 </dev/null &
nspawn_pid=$!
# The container's PID 1: the child of systemd-nspawn that is 1 in a PID namespace of its own
# (nspawn starts short-lived helpers too).
container_init() {
  local child
  for child in $(cat "/proc/$nspawn_pid/task/$nspawn_pid/children" 2>/dev/null); do
    if awk '$1 == "NSpid:" && NF == 3 && $3 == 1 {found = 1} END {exit !found}' "/proc/$child/status" 2>/dev/null; then
      echo "$child"
      return
    fi
  done
}
for _ in $(seq 1 $((40 * factor))); do
  init=$(container_init)
  [ -n "$init" ] && break
  sleep 0.25
done
[ -n "$init" ] || { cat "$work/console.log" >&2; fail "the container did not start"; }
inside() { nsenter -t "$init" -a -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 HOME=/root "$@"; }
# PID 1 is there before its bus is: until systemd listens, systemctl cannot connect at all.
boot_deadline=$((SECONDS + 60 * factor))
while :; do
  state=$(inside timeout $((60 * factor)) systemctl is-system-running --wait 2>&1 || true)
  [[ "$state" == *"Failed to connect to bus"* ]] && [ "$SECONDS" -lt "$boot_deadline" ] || break
  sleep 0.5
done
case "$state" in
  running|degraded) ok "systemd is PID 1 in the container ($state)" ;;
  *) cat "$work/console.log" >&2; fail "the container did not finish booting: $state" ;;
esac

# wait_for SECONDS WHAT COMMAND...: polls COMMAND until it succeeds; fails with WHAT after that.
wait_for() {
  local seconds=$1 what=$2; shift 2
  local deadline=$((SECONDS + seconds * factor))
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$deadline" ] || fail "$what (after $((seconds * factor)) s)"
    sleep 0.5
  done
}
apt_install() { inside env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$@"; }
# The container's names of files below its /root that match a pattern: debs PATTERN.
debs() { local f; for f in "$work/root/root/"$1; do echo "${f#"$work/root"}"; done; }
units=(tripline-source tripline-receiver tripline tripline-console)
main_pid() { inside systemctl show -p MainPID --value "$1"; }
console() { inside curl -sS --max-time 5 "$@"; }

# A vendor copy of a board library where the loader looks: the emulation stops, the file stays.
vendor=/usr/lib/x86_64-linux-gnu/libshm_mirel.so
echo "the board software's own library" >"$work/root$vendor"
if apt_install $(debs 'debs/tripline-tools_*.deb') $(debs 'debs/tripline-board-emulation_*.deb') \
  >"$work/refused.log" 2>&1; then
  fail "tripline-board-emulation installed over the board's own $vendor"
fi
grep -q "the board's own libraries are installed ($vendor)" "$work/refused.log" \
  || { cat "$work/refused.log" >&2; fail "the emulation's refusal does not name $vendor"; }
[ "$(cat "$work/root$vendor")" = "the board software's own library" ] || fail "$vendor was changed"
inside dpkg-query -W -f='${Status}' tripline-board-emulation 2>/dev/null | grep -q 'install ok installed' \
  && fail "tripline-board-emulation counts as installed after refusing"
rm "$work/root$vendor"
ok "the emulation refuses a machine with the board's own libraries and leaves them as they were"

# Installed offline, enabled the documented way.
apt_install $(debs 'debs/*.deb') >"$work/install.log" 2>&1 \
  || { cat "$work/install.log" >&2; fail "apt-get install of the three packages failed"; }
inside systemctl enable --now "${units[@]}" >"$work/enable.log" 2>&1 \
  || { cat "$work/enable.log" >&2; fail "systemctl enable --now ${units[*]} failed"; }
all_active() { [ "$(inside systemctl is-active "${units[@]}" | sort -u)" = active ]; }
wait_for 30 "not all of ${units[*]} became active" all_active
ok "installed offline; ${units[*]} active"
exchange_made() { inside test -e /dev/shm/tripline-frames; }
wait_for 10 "tripline-source made no frame exchange: $(inside journalctl -u tripline-source -o cat | tail -n 3)" exchange_made
[ "$(inside stat -c %a /dev/shm/tripline-frames)" = 600 ] \
  || fail "the frame exchange is $(inside stat -c %a /dev/shm/tripline-frames), not 600, under the producer's UMask=0027"
ok "the frame exchange is 0600 (its producer's user alone, as no group is set) under the producer's umask"

# The console answers and moves both lines; tripline gets the commands.
# A unit is active as soon as its process runs, before the console listens.
wait_for 10 "the console does not answer" console http://127.0.0.1:8080/api/status
console http://127.0.0.1:8080/api/status >"$work/status.json" || fail "the console does not answer"
for line in left:600 right:1320; do
  answer=$(console -X POST -H 'Content-Type: application/json' \
    -d "{\"line\":\"${line%%:*}\",\"position\":${line#*:}}" http://127.0.0.1:8080/api/line) \
    || fail "the console did not take the ${line%%:*} line"
  # Applied: tripline took it (it closed the connection after reading the command).
  grep -q "\"applied\":\"${line#*:}line${line%%:*}\"" <<<"$answer" || fail "the console answered $answer"
done
tripline_got() { inside journalctl -u tripline -o cat ${2:+_SYSTEMD_INVOCATION_ID=$2} | grep -qF "got message: $1."; }
wait_for 10 "tripline did not log the console's 600lineleft" tripline_got 600lineleft
wait_for 10 "tripline did not log the console's 1320lineright" tripline_got 1320lineright
ok "the console answers and moves both lines"

# Frames flow, and crossings reach the receiver's reports (one report about every 10 s).
reports=/var/lib/tripline-receiver/reports.jsonl
report_with() { inside grep -qE "$1" "$reports"; }
wait_for 30 "no report with frames per second above 0" report_with '"fps":[1-9]'
ok "tripline takes frames: $(inside tail -n 1 "$reports")"
wait_for 45 "no report with a crossing" report_with '"count":[1-9]'
inside journalctl -u tripline-receiver -o cat | grep -qE 'count=[1-9]' \
  || fail "the receiver's journal has no report with a crossing"
ok "the receiver logs a report with a crossing"

captures_now() { inside sh -c 'ls /var/lib/tripline/captures/*.png 2>/dev/null | wc -l'; }
before=$(captures_now)
console -X POST -H 'Content-Type: application/json' -d '{}' http://127.0.0.1:8080/api/capture \
  >"$work/capture.json" || fail "the console did not take the capture: $(cat "$work/capture.json")"
capture_written() { [ "$(captures_now)" -gt "$before" ]; }
wait_for 10 "no capture written in /var/lib/tripline/captures" capture_written
ok "a capture is written"

# The live audit beside tripline: windows at the console's lines, handed to the receiver's socket
# (its own ledger) and shown by the console.
inside systemctl enable --now tripline-audit >"$work/audit-enable.log" 2>&1 \
  || { cat "$work/audit-enable.log" >&2; fail "systemctl enable --now tripline-audit failed"; }
audit_window() { inside grep -q '"left":600,"right":1320' /var/lib/tripline-audit/audit.jsonl; }
wait_for 30 "tripline-audit wrote no window at the console's lines: $(inside journalctl -u tripline-audit -o cat | tail -n 3)" audit_window
receiver_took_audit() { inside test -s /var/lib/tripline-receiver/audit/state; }
wait_for 15 "the receiver kept no audit window: $(inside journalctl -u tripline-receiver -o cat | tail -n 3)" receiver_took_audit
console_shows_audit() { console http://127.0.0.1:8080/api/status | grep -q '"audit":{'; }
wait_for 10 "the console shows no audit window" console_shows_audit
ok "tripline-audit writes windows at the console's lines, the receiver keeps them, the console shows them"

warned=$(inside journalctl -b -o cat | grep -c 'using insecure memory' || true)
[ "$warned" -eq 0 ] || fail "$warned journal lines warn of insecure memory"
ok "no program warns of insecure memory"

# SIGKILL: systemd restarts tripline, and the console sends the kept lines to the new one.
old=$(main_pid tripline)
inside sh -c "kill -9 $old"
restarted() { local pid; pid=$(main_pid tripline); [ "$pid" != 0 ] && [ "$pid" != "$old" ] && [ "$(inside systemctl is-active tripline)" = active ]; }
wait_for 20 "tripline was not restarted after kill -9" restarted
invocation=$(inside systemctl show -p InvocationID --value tripline)
wait_for 20 "the console did not send the left line to the restarted tripline" tripline_got 600lineleft "$invocation"
wait_for 20 "the console did not send the right line to the restarted tripline" tripline_got 1320lineright "$invocation"
ok "tripline killed with SIGKILL is restarted and gets both lines again"

# The hardening this host enforces.
for unit in "${units[@]}"; do
  pid=$(main_pid "$unit")
  status=$(inside cat "/proc/$pid/status")
  for field in CapEff CapPrm CapBnd; do
    grep -qE "^$field:\s+0+$" <<<"$status" || fail "$unit has capabilities: $(grep "^$field" <<<"$status")"
  done
  grep -qE '^Seccomp:\s+2$' <<<"$status" || fail "$unit runs without its system-call filter"
  grep -qE '^NoNewPrivs:\s+1$' <<<"$status" || fail "$unit may gain privileges"
  # The unit's own view of the file system, entered with this shell's rights: root cannot write.
  if inside nsenter -t "$pid" -m -- touch /usr/tripline-probe 2>"$work/usr.log"; then
    fail "$unit can write to /usr"
  fi
  grep -q 'Read-only file system' "$work/usr.log" || fail "writing to /usr as $unit: $(cat "$work/usr.log")"
done
ok "no capabilities, a system-call filter, no new privileges and a read-only /usr in all four units"
# An address that is not loopback, on this container's own loopback device: refused at once from
# outside the units, silently dropped from inside the receiver's and the console's cgroups.
inside ip addr add 10.0.0.1/32 dev lo
reach() { timeout 3 bash -c 'exec 3<>/dev/tcp/10.0.0.1/9' 2>/dev/null; }
reach_from() {
  inside bash -c 'echo $$ >"/sys/fs/cgroup/system.slice/$1/cgroup.procs" && exec timeout 3 bash -c "exec 3<>/dev/tcp/10.0.0.1/9"' \
    reach "$1" 2>/dev/null
}
set +e
inside bash -c "$(declare -f reach); reach"
outside=$?
reach_from tripline-receiver.service
receiver=$?
reach_from tripline-console.service
console_status=$?
set -e
[ "$outside" -eq 1 ] || fail "10.0.0.1 is not refused at once outside the units (status $outside)"
[ "$receiver" -eq 124 ] || fail "the receiver reaches 10.0.0.1 (status $receiver): IPAddressDeny not in force"
[ "$console_status" -eq 124 ] || fail "the console reaches 10.0.0.1 (status $console_status): IPAddressDeny not in force"
ok "the receiver and the console cannot reach an address beyond loopback"
# MQTT as docs/operating.md sets it: the options in the environment file, the broker's address
# opened by the one drop-in. Nobody listens there, so the receiver is refused at once: its
# packets pass, where without the drop-in they were dropped.
inside sh -c 'umask 077 && echo "TRIPLINE_RECEIVER_OPTIONS=--mqtt mqtt://10.0.0.1:1883 --board boot" >/etc/default/tripline-receiver'
inside mkdir -p /etc/systemd/system/tripline-receiver.service.d
inside sh -c 'printf "[Service]\nIPAddressAllow=10.0.0.1\n" >/etc/systemd/system/tripline-receiver.service.d/broker.conf'
inside systemctl daemon-reload
inside systemctl restart tripline-receiver
broker_refused() { inside journalctl -u tripline-receiver -o cat | grep -q 'MQTT broker 10.0.0.1:1883: cannot connect: Connection refused'; }
wait_for 20 "the receiver did not reach the broker's address through the drop-in: $(inside journalctl -u tripline-receiver -o cat | tail -n 2)" broker_refused
inside rm -r /etc/default/tripline-receiver /etc/systemd/system/tripline-receiver.service.d
inside systemctl daemon-reload
inside systemctl restart tripline-receiver
ok "the environment file's MQTT options and the drop-in's IPAddressAllow= reach the receiver"
if inside test -f /sys/fs/cgroup/system.slice/tripline.service/memory.max; then
  [ "$(inside cat /sys/fs/cgroup/system.slice/tripline.service/memory.max)" = $((512 * 1024 * 1024)) ] \
    || fail "tripline's MemoryMax is not in force"
  ok "MemoryMax in force"
else
  say "skipped: MemoryMax and TasksMax are not enforced on this host (no memory or pids controller in the container's cgroup tree, cgroup v1 on the host)"
fi

# Upgrade: the same state, captures and reports afterwards, and the services run the new version.
inside sh -c 'cd /var/lib/tripline && cat console-lines.json && ls captures' >"$work/state-before"
inside cat "$reports" >"$work/reports-before"
old=$(main_pid tripline)
apt_install $(debs 'upgrade/*.deb') >"$work/upgrade.log" 2>&1 \
  || { cat "$work/upgrade.log" >&2; fail "the upgrade to $version+1 failed"; }
[ "$(inside dpkg-query -W -f='${Version}' tripline)" = "$version+1" ] || fail "tripline was not upgraded"
inside sh -c 'cd /var/lib/tripline && cat console-lines.json && ls captures' >"$work/state-after"
cmp -s "$work/state-before" "$work/state-after" || fail "the upgrade changed the kept lines or the captures"
inside head -c "$(stat -c %s "$work/reports-before")" "$reports" | cmp -s - "$work/reports-before" \
  || fail "the upgrade lost reports"
wait_for 30 "not all units active after the upgrade" all_active
[ "$(main_pid tripline)" != "$old" ] || fail "the upgrade did not restart tripline"
ok "the upgrade to $version+1 keeps the lines, $(grep -c png "$work/state-after" || true) captures and $(wc -l <"$work/reports-before") reports, and restarts the units"

# Purge: nothing of the packages or their units is left.
inside env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q tripline tripline-tools tripline-board-emulation \
  >"$work/purge.log" 2>&1 || { cat "$work/purge.log" >&2; fail "apt-get purge failed"; }
left=$(inside sh -c 'ls -d /usr/bin/tripline* /lib/systemd/system/tripline* /var/lib/tripline* \
  /var/lib/private/tripline* /etc/systemd/system/*/tripline* /etc/ld.so.conf.d/tripline* \
  /usr/lib/x86_64-linux-gnu/tripline* /usr/share/doc/tripline* 2>/dev/null' || true)
[ -z "$left" ] || fail "purge left: $left"
inside ldconfig -p | grep -q 'shm_mirel\|corvan_snpe' && fail "the loader still knows the board's libraries"
shm_gone() { [ -z "$(inside sh -c 'ls /dev/shm | grep tripline')" ]; }
wait_for 10 "purge left the shared memory of the units" shm_gone
ok "apt-get purge removes what the packages and their units made"
say "boot test passed"
