#!/usr/bin/env bash
# timeout: 180
# The README's "Setting up an installation by hand", followed literally on a fresh
# scratch root and nothing more: the install, the key file, the mapping document as the
# README prints it, the pattern folder with the pattern file under the name the README
# gives, guests/0000-0000-0000/ and no folder in it, `zv_am -P 1`; then the example
# documents, a file scan that quarantines and the restore of what it quarantined.
. "$(dirname "$0")/../zv_am_real.sh"

build=${ZV_BUILD:?ZV_BUILD names the build folder}
readme=$real_top/README.md
# inside COMMAND...   COMMAND in the private root, where the README's paths are real
inside() { "$zv_root_helper" "$scratch" "$@"; }

# Installing: cmake --install with the scratch prefix, and the working folder first.
zv_install_tree "$scratch" "$build" || fail "install of $build failed"
# 1. The key file.
inside /opt/zv_agent/zv_feature_crypt -g /opt/zv_agent/zv_am.key >/dev/null || fail "key file"
# 2. The feature mapping file: the document the README shows, encrypted.
sed -n '/^```xml$/,/^```$/p' "$readme" | sed '1d;$d' >"$scratch/mapping.xml"
grep -qF 'libkesp_scanctrl.so' "$scratch/mapping.xml" || fail "no mapping document in the README"
inside /opt/zv_agent/zv_feature_crypt -k /opt/zv_agent/zv_am.key "$scratch/mapping.xml" \
  /var/opt/zv_agent/am/feature_set_mapping.cfg >/dev/null || fail "mapping file"
# 3. The pattern folder, the demo pattern under the name the README gives it.
name=$(grep -o 'qrd\$kfm\.[0-9][0-9][0-9]' "$readme" | sed -n 1p)
[ -n "$name" ] || fail "the README names no pattern file"
inside /bin/sh -c 'mkdir -p /var/opt/zv_agent/patterns && cp "$1" "/var/opt/zv_agent/patterns/$2"' \
  sh "$real_top/etc/demo/virus_pattern.txt" "$name" || fail "pattern folder"
# 4. The quarantine folder of each VM: guests/<vm>/ only.
inside mkdir -p /var/opt/zv_agent/guests/0000-0000-0000 || fail "guests folder"
# 6. Start.
real_start
ctl config-global "$real_top/etc/examples/global_config.json" || fail "config-global: $ctl_out"
grep -qF "features running: AM" <<<"$ctl_out" || fail "config-global said: $ctl_out"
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
