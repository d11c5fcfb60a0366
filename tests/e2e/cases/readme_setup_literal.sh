#!/usr/bin/env bash
# timeout: 180
# The README's "Setting up an installation by hand", followed literally on a fresh
# scratch root and nothing more: the install (Installing), then every command box of
# the section (```sh) as it stands, in order, as root in the top folder of the source
# tree, with the mapping document the README prints saved where it says (~/mapping.xml,
# in a home of the case's own); then the example documents, a file scan that
# quarantines and the restore of what it quarantined.
. "$(dirname "$0")/../zv_am_real.sh"

build=${ZV_BUILD:?ZV_BUILD names the build folder}
readme=$real_top/README.md
# inside COMMAND...   COMMAND in the private root, where the README's paths are real
inside() { "$zv_root_helper" "$scratch" "$@"; }

# The section, its command boxes and its mapping document.
sed -n '/^## Setting up an installation by hand$/,/^## /p' "$readme" | sed '$d' >"$scratch/section.md"
[ -s "$scratch/section.md" ] || fail "no section \"Setting up an installation by hand\" in the README"
awk '/^```sh$/ { box = 1; next } /^```$/ { box = 0; next } box' "$scratch/section.md" >"$scratch/setup.sh"
sed -n '/^```xml$/,/^```$/p' "$scratch/section.md" | sed '1d;$d' >"$scratch/mapping.xml"
grep -qF 'libkesp_scanctrl.so' "$scratch/mapping.xml" || fail "no mapping document in the section"
# Every program by its full path (/opt/zv_agent is on no PATH), every folder made before
# a file goes into it, the read-back kept from other users.
for text in "mkdir -p /var/opt/zv_agent/am" "/opt/zv_agent/zv_feature_crypt -g /opt/zv_agent/zv_am.key" \
    "/var/opt/zv_agent/am/feature_set_mapping.cfg ~/" "mkdir -p /var/opt/zv_agent/patterns" \
    "cp etc/demo/virus_pattern.txt '/var/opt/zv_agent/patterns/qrd\$kfm.345'" \
    "mkdir -p /var/opt/zv_agent/guests/0000-0000-0000" "/opt/zv_agent/zv_am -P 1" \
    "/opt/zv_agent/zvamctl config-global etc/examples/global_config.json"; do
  grep -qF -- "$text" "$scratch/setup.sh" || fail "no \"$text\" in the section's commands: $(cat "$scratch/setup.sh")"
done
grep -qE '(^|[;&|( ])(zv_feature_crypt|zvamctl|zv_am) ' "$scratch/setup.sh" &&
  fail "a program named bare in the section's commands: $(cat "$scratch/setup.sh")"
grep -qF '/tmp' "$scratch/setup.sh" && fail "the section's commands write into /tmp: $(cat "$scratch/setup.sh")"

# Installing: cmake --install with the scratch prefix.
zv_install_tree "$scratch" "$build" || fail "install of $build failed"
# Root's home, where the README saves the mapping document.
home=$scratch/home
mkdir -m 0700 "$home"
cp "$scratch/mapping.xml" "$home/mapping.xml"

# The commands as they stand, one shell, stopping at the first that fails. The daemon gets
# the options of the other cases' start (zv_run) through the environment. The wait for
# the socket has no bound of its own: a daemon that never gets there ends the case here
# (ThreadSanitizer runs the daemon several times slower).
limit=150
[ -z "${ZV_TSAN_PRELOAD:-}" ] || limit=450
rc=0
(
  cd "$real_top"
  HOME=$home ASAN_OPTIONS=${ZV_E2E_ASAN_OPTIONS:-detect_leaks=0:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:allow_user_segv_handler=1} \
    timeout "$limit" "$zv_root_helper" "$scratch" /bin/bash -e -x "$scratch/setup.sh"
) >"$scratch/setup.out" 2>&1 || rc=$?
monitor=$(tr -d '\n' <"$pidfile" 2>/dev/null || true)
[ -z "$monitor" ] || real_watchdog "$monitor"
[ $rc = 0 ] || fail "the README's set-up failed (status $rc): $(tail -n 30 "$scratch/setup.out")"
[ -n "$monitor" ] || fail "no pid file after the README's set-up: $(tail -n 30 "$scratch/setup.out")"
grep -qF "features running: AM" "$scratch/setup.out" || fail "config-global said: $(tail -n 30 "$scratch/setup.out")"
# The read-back is the document, readable by root alone.
cmp -s "$home/mapping-back.xml" "$scratch/mapping.xml" || fail "the mapping read back differs"
[ "$(stat -c %a "$home/mapping-back.xml")" = 600 ] || fail "the read-back has mode $(stat -c %a "$home/mapping-back.xml")"

ctl config-vm 0000-0000-0000 "$real_top/etc/examples/vm_config.json" || fail "config-vm: $ctl_out"
sample=$scratch/sample
mkdir -p "$sample"
test_file_text >"$sample/t.com"
chown 4242:4243 "$sample/t.com"
rc=0
ctl scan "$sample/t.com" || rc=$?
[ $rc = 1 ] || fail "scan exited $rc: $ctl_out"
grep -qE "^$sample/t\.com: detected Eicar_test_file, action quarantine done, quarantine id [^ ]+$" \
  <<<"$ctl_out" || fail "the file scan did not quarantine: $ctl_out"
id=$(sed -n "s|^.*, quarantine id \([^ ]*\)\$|\1|p" <<<"$ctl_out")
[ ! -e "$sample/t.com" ] || fail "the file is still there"
ctl quarantine list || fail "quarantine list: $ctl_out"
grep -qF "$id " <<<"$ctl_out" || fail "$id is not listed: $ctl_out"
ctl quarantine restore "$id" || fail "restore: $ctl_out"
[ "$ctl_out" = "$id restored" ] || fail "restore said: $ctl_out"
cmp -s "$sample/t.com" <(test_file_text) || fail "the restored file differs"
[ "$(stat -c %u:%g "$sample/t.com")" = 4242:4243 ] || fail "owner $(stat -c %u:%g "$sample/t.com")"
real_stop
echo "PASS $case_name"
