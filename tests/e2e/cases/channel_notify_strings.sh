#!/usr/bin/env bash
# timeout: 600
# alone under ThreadSanitizer
# The installed daemon's channel reads strings whole and loses no notification:
# - a raw control character inside a JSON string (a raw NUL once made "ping<NUL>" a
#   ping and cut any argument there) is refused with the words of the escaped NUL, for
#   every command, and so is an escaped NUL in the request of a synchronous scan;
# - 100 notifications for one VM whose reply is over the bound of a reply were spliced
#   out of the store and lost with the cut reply: a fetch now hands over what one reply
#   carries, the next fetch the rest, each once;
# - notifications over the store's bound of bytes drop the oldest with a log line,
#   however many VM ids they come for;
# - bytes of a text that are no UTF-8 are stored as '?', so a fetch's reply is JSON.
# Only the daemon's own socket is used.
. "$(dirname "$0")/../zv_am_real.sh"

load=${ZV_CHANNEL_LOAD:?ZV_CHANNEL_LOAD names the load helper}
real_setup
real_start
real_am_on
sock=$(zv_socket_file "$scratch")

# ---- raw controls -------------------------------------------------------------------
{
  printf '{"cmd":"ping\0"}\n'
  printf '{"cmd":"ping"}\n'
  printf '{"cmd":"am_notify","vm":"nvm","args":{"text":"cut\0here"}}\n'
  printf '{"cmd":"am_notify","vm":"nvm","args":{"text":"a\001b"}}\n'
  printf '{"cmd":"am_notify","vm":"nvm\037","args":{"text":"ab"}}\n'
  printf '{"cmd":"am_notify","vm":"nvm","args":{"text":"a\\u0000b"}}\n'
  printf '{"cmd":"am_scan_sync_manual","vm":"%s","args":{"request":"{\\"batchID\\":\\"b\\",\\"traceID\\":\\"t\\",\\"action\\":1,\\"fileLists\\":[\\"/tmp\\\\u0000/x\\"]}"}}\n' "$host_vm"
  printf '{"cmd":"zvam_get_notifications","vm":"nvm"}\n'
} >"$scratch/controls.in"
"$load" "$sock" send <"$scratch/controls.in" >"$scratch/controls.out" 2>&1 ||
  fail "send: $(cat "$scratch/controls.out")"
expect=(
  '{"rc":-1,"error":"NUL character in a string"}'
  '{"rc":0,'
  '{"rc":-1,"error":"NUL character in a string"}'
  '{"rc":-1,"error":"control character in a string"}'
  '{"rc":-1,"error":"control character in a string"}'
  '{"rc":-1,"error":"NUL character in a string"}'
  '\"errorCode\":254'
  '{"rc":0,"out":{"notifications":[]}}'
)
mapfile -t got <"$scratch/controls.out"
[ "${#got[@]}" = "${#expect[@]}" ] || fail "replies: $(cat "$scratch/controls.out")"
for i in "${!expect[@]}"; do
  [[ ${got[$i]} == *"${expect[$i]}"* ]] || fail "reply $i: ${got[$i]} (wanted ${expect[$i]})"
done
zv_wait_for "$log" "am_scan_sync_manual('$host_vm') request refused: NUL character in a string" 10 ||
  fail "no line for the refused scan request"

# ---- bytes that are no UTF-8 -------------------------------------------------------------
# A text with such bytes was stored as it came: the fetch's reply was no valid JSON and
# every text of that fetch was lost. They are stored as '?', as the journal has them.
{
  printf '{"cmd":"am_notify","vm":"uvm","args":{"text":"a\xff\xfeb\xc0\xafc"}}\n'
  printf '{"cmd":"am_notify","vm":"uvm","args":{"text":"plain \xe2\x82\xac"}}\n'
  printf '{"cmd":"zvam_get_notifications","vm":"uvm"}\n'
} >"$scratch/utf8.in"
"$load" "$sock" send <"$scratch/utf8.in" >"$scratch/utf8.out" 2>&1 || fail "send: $(cat "$scratch/utf8.out")"
mapfile -t got <"$scratch/utf8.out"
[ "${#got[@]}" = 3 ] && [[ ${got[0]} == '{"rc":0'* ]] && [[ ${got[1]} == '{"rc":0'* ]] ||
  fail "notify: $(cat "$scratch/utf8.out")"
[ "${got[2]}" = "$(printf '{"rc":0,"out":{"notifications":["a??b??c","plain \xe2\x82\xac"]}}')" ] ||
  fail "fetch: ${got[2]}"
! LC_ALL=C.UTF-8 grep -naxv '.*' "$scratch/utf8.out" || fail "a reply is not UTF-8"
zv_wait_for "$log" "am_notify() - vm[uvm] notification of 7 bytes: bytes that are no UTF-8 kept as '?'" 10 ||
  fail "no line for the replaced bytes"

# ---- a fetch hands over what its reply carries ------------------------------------------
# Each text: 170,000 bytes 0x01, six bytes each in JSON: a request line under 1 MB, and
# 100 of them a reply of about 100 MB, over the 64 MB of one.
controls=$(printf '%*s' 170000 '' | sed 's/ /\\u0001/g')
for ((i = 0; i < 100; i++)); do
  printf '{"cmd":"am_notify","vm":"nvm","args":{"text":"N%d:%s"}}\n' "$i" "$controls"
done >"$scratch/many.in"
"$load" "$sock" send <"$scratch/many.in" >"$scratch/many.out" 2>&1 || fail "send: $(tail -n 3 "$scratch/many.out")"
[ "$(grep -c '^{"rc":0' "$scratch/many.out")" = 100 ] || fail "notify: $(sort "$scratch/many.out" | uniq -c | head)"
rm -f "$scratch/many.in"
fetched=$scratch/fetched
: >"$fetched"
counts=()
for fetch in 1 2 3; do
  "$zvamctl" -s "$sock" -v nvm call zvam_get_notifications >"$scratch/fetch.out" 2>&1 ||
    fail "fetch $fetch: $(head -c 300 "$scratch/fetch.out"); the channel's lines: $(grep -a 'ZVAM' "$log" | grep -a 'cut\|closed\|refused\|get_notifications' | tail -n 5)"
  n=$({ grep -o '"N[0-9]*:' "$scratch/fetch.out" || true; } | tee -a "$fetched" | wc -l)
  counts+=("$n")
done
echo "fetches: ${counts[*]}"
[ "${counts[0]}" -gt 0 ] && [ "${counts[0]}" -lt 100 ] || fail "first fetch: ${counts[0]} texts"
[ "${counts[2]}" = 0 ] || fail "a third fetch found ${counts[2]}"
[ "$(sort -u "$fetched" | wc -l)" = 100 ] && [ "$(wc -l <"$fetched")" = 100 ] ||
  fail "$(sort -u "$fetched" | wc -l) distinct of $(wc -l <"$fetched") fetched, 100 sent"
rm -f "$scratch/fetch.out" "$fetched"

# ---- the store's bound -----------------------------------------------------------------
# 40 texts of about 1 MB over 4 VM ids: more than the store's 32 MB.
big=$(printf '%*s' 1040000 '' | tr ' ' a)
for ((i = 0; i < 10; i++)); do
  for v in 0 1 2 3; do
    printf '{"cmd":"am_notify","vm":"s%d","args":{"text":"B%d-%d:%s"}}\n' "$v" "$v" "$i" "$big"
  done
done >"$scratch/big.in"
"$load" "$sock" send <"$scratch/big.in" >"$scratch/big.out" 2>&1 || fail "send: $(tail -n 3 "$scratch/big.out")"
[ "$(grep -c '^{"rc":0' "$scratch/big.out")" = 40 ] || fail "notify: $(sort "$scratch/big.out" | uniq -c | head)"
rm -f "$scratch/big.in"
zv_wait_for "$log" "vm[s0] oldest notifications dropped (1): the store keeps 10000 texts and 33554432 bytes" 10 ||
  fail "no line for the dropped notifications"
kept=0
for v in 0 1 2 3; do
  "$zvamctl" -s "$sock" -v "s$v" call zvam_get_notifications >"$scratch/fetch.out" 2>&1 ||
    fail "fetch s$v: $(head -c 300 "$scratch/fetch.out")"
  grep -o '"B[0-9]*-[0-9]*:' "$scratch/fetch.out" >"$scratch/kept.$v" || true
  kept=$((kept + $(wc -l <"$scratch/kept.$v")))
done
echo "kept of 40: $kept"
[ "$kept" -ge 28 ] && [ "$kept" -le 32 ] || fail "$kept texts kept"
grep -qF '"B0-0:' "$scratch/kept.0" && fail "the oldest text was kept"
grep -qF '"B3-9:' "$scratch/kept.3" || fail "the newest text was dropped"

ctl call ping || fail "ping: $ctl_out"
real_stop
echo "PASS $case_name"
