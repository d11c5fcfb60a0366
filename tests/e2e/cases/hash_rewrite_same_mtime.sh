#!/usr/bin/env bash
# timeout: 180
# The whole daemon: the SHA-1 a detection reports (the journal's "Sha1") is that of the
# content scanned. A detected file whose owner keeps its size and modification time
# (touch -d) while its content changes, rewritten in place or replaced by another file
# renamed over it, is reported by the folder scan with the new content's SHA-1 each
# time, calculated anew; the unchanged file's hash still comes from the metadata
# inventory's cache.
. "$(dirname "$0")/../zv_am_real.sh"

real_setup
real_start
real_am_on
sample=$scratch/sample
mkdir -p "$sample"
cat >"$scratch/vm_config.json" <<JSON
{
  "AmConfigs": [
    { "Id": 1, "Name": "manual", "FileSelection": 1, "ScanDirListId": 1,
      "ActionMode": 2, "FirstAction": 1, "SecondAction": 1,
      "ActionOther": 1, "TypeAction0": 1, "TypeAction1": 1, "TypeAction2": 1,
      "TypeAction3": 1, "TypeAction4": 1, "TypeAction5": 1, "ActionGeneric": 1 }
  ],
  "HashCalcEnabled": 1,
  "HashSha1Wanted": 1,
  "MaxHashFileSizeMB": 64,
  "DirLists": [ { "Id": 1, "Name": "scanned", "Items": "$sample" } ],
  "Assignments": [ { "Kind": 1, "AntiMalwareId": 1 } ]
}
JSON
ctl config-vm "$host_vm" "$scratch/vm_config.json" || fail "config-vm: $ctl_out"
file=$sample/owned.com
journal=$work/ipc/events.journal

# version LETTER PATH: the test file padded with LETTER to 4096 bytes, with the mtime its
# owner gives every version.
version() {
  { test_file_text; printf '%*s' 4028 '' | tr ' ' "$1"; } >"$2"
  touch -d '2020-09-13 12:26:40.25' "$2"
}

calculations() { grep -cF "[HASH] Calculate file path SHA1: $file (" "$log" || true; }

# scanned N: scans the folder (the detection's action is pass, the file stays) and waits
# for the journal's Nth detection of the file; its SHA-1 in $reported.
scanned() {
  local n=$1 i lines
  real_scan_watched "$sample" "$scratch/watch.out"
  grep -qF "detection: Eicar_test_file in $file" "$scratch/watch.out" ||
    fail "no detection: $(cat "$scratch/watch.out")"
  limit=$(zv_load_bound 10)
  for ((i = 0; i < limit * 10; i++)); do
    lines=$(grep -F '"kind":"am"' "$journal" 2>/dev/null | grep -cF "\"FileName\":\"$file\"" || true)
    [ "$lines" -ge "$n" ] && break
    sleep 0.1
  done
  [ "$lines" -ge "$n" ] || fail "detection $n is not in the journal"
  reported=$(grep -F '"kind":"am"' "$journal" | grep -F "\"FileName\":\"$file\"" | tail -n 1 |
    sed -nE 's/.*"Sha1":"([0-9A-F]{40})".*/\1/p')
}

sha1_of() { sha1sum "$1" | cut -d' ' -f1 | tr 'a-f' 'A-F'; }

version a "$file"
first=$(sha1_of "$file")
scanned 1
[ "$reported" = "$first" ] || fail "first version reported as '$reported', not $first"
before=$(calculations)
[ "$before" -ge 1 ] || fail "no hash calculation in the log"

# Unchanged: the cached hash.
scanned 2
[ "$reported" = "$first" ] || fail "the unchanged file reported as '$reported'"
[ "$(calculations)" = "$before" ] || fail "the unchanged file's hash was calculated again"

# Rewritten in place: the same inode, size and modification time, another content.
{ test_file_text; printf '%*s' 4028 '' | tr ' ' b; } | dd of="$file" conv=notrunc status=none
touch -d '2020-09-13 12:26:40.25' "$file"
second=$(sha1_of "$file")
[ "$second" != "$first" ] || fail "the rewrite did not change the content"
scanned 3
[ "$reported" = "$second" ] || fail "the file rewritten in place reported as '$reported', not $second"
[ "$(calculations)" -gt "$before" ] || fail "no new calculation for the rewritten file"
before=$(calculations)

# Another file renamed over it: a new inode, the same size and modification time.
version c "$sample/.owned.com.new"
third=$(sha1_of "$sample/.owned.com.new")
mv "$sample/.owned.com.new" "$file"
scanned 4
[ "$reported" = "$third" ] || fail "the file renamed over reported as '$reported', not $third"
[ "$(calculations)" -gt "$before" ] || fail "no new calculation for the file renamed over"
real_stop
echo "PASS $case_name"
