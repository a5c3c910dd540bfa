#!/usr/bin/env bash
# Starts one spamd on a free loopback port in a temporary folder, then checks the same set of
# messages with `qelvar-client check` and with SpamAssassin's own `spamc -c`, alternating
# which goes first, and prints the median wall time of each and their ratio per message
# (goal: qelvar-client not slower, ratio <= 1). Then runs bench_protocol_ping against the
# same daemon: the in-process PING round trip in microseconds beside a bare TCP round trip.
#
# Usage: bench/client_vs_spamc.sh [BUILD_DIR]   (default build/; needs qelvar-client and
#        bench/bench_protocol_ping built there). ROUNDS=N sets the rounds per message (10).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$here/build}" && pwd)"
rounds="${ROUNDS:-10}"
client="$build/qelvar-client"
[ -x "$client" ] || { echo "no $client: build qelvar-client first" >&2; exit 1; }
command -v spamc >/dev/null || { echo "spamc is not installed (Debian package spamc)" >&2; exit 1; }

work="$(mktemp -d)"
spamd_pid=""
cleanup() {
  if [ -n "$spamd_pid" ]; then kill -INT "$spamd_pid" 2>/dev/null || true; wait "$spamd_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# spamd started as root runs as nobody: it needs to reach the folder and write its home.
chmod 755 "$work"; mkdir -p "$work/home" "$work/site" "$work/mail"; chmod 777 "$work/home"
cp /etc/spamassassin/*.pre "$work/site/"
printf 'bayes_path %s/home/bayes\nbayes_file_mode 0666\nbayes_auto_learn 0\n' "$work" >"$work/site/local.cf"
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
/usr/sbin/spamd --allow-tell --local --nouser-config --listen="127.0.0.1:$port" \
  --configpath=/usr/share/spamassassin --siteconfigpath="$work/site" --helper-home-dir="$work/home" \
  --syslog="$work/spamd.log" --pidfile="$work/spamd.pid" --min-children=2 --max-children=2 \
  >/dev/null 2>&1 &
spamd_pid=$!
for _ in $(seq 1 600); do
  if "$client" --port "$port" --timeout 1000 ping >/dev/null 2>&1; then break; fi
  kill -0 "$spamd_pid" 2>/dev/null || { echo "spamd ended; its log:" >&2; tail -20 "$work/spamd.log" >&2; exit 1; }
  sleep 0.2
done
"$client" --port "$port" ping >/dev/null

# The message set: plain ham, GTUBE spam, 8-bit content, and a message of about 200 KB.
headers='From: Anna <anna@example.org>\r\nTo: team@example.com\r\nDate: Sat, 12 Dec 2026 10:00:00 +0000\r\nMessage-ID: <%s@example.org>\r\n'
printf "$headers"'Subject: Minutes\r\n\r\nThe minutes of Tuesday are attached.\r\nAnna\r\n' ham >"$work/mail/ham.eml"
printf "$headers"'Subject: You won\r\n\r\nXJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X\r\n' spam >"$work/mail/spam.eml"
printf "$headers"'Subject: Caf\xc3\xa9\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\nNa\xc3\xafve \xe2\x82\xac plans \xff\r\n' 8bit >"$work/mail/8bit.eml"
{ printf "$headers"'Subject: Long report\r\n\r\n' big
  for i in $(seq 1 2500); do printf 'Line %05d of a long and boring but perfectly ordinary report text.\r\n' "$i"; done
} >"$work/mail/big.eml"

now() { date +%s%N; }
median() { sort -n | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }

printf '%-10s %8s %14s %14s %8s\n' message bytes qelvar-ms spamc-ms ratio
for mail in "$work"/mail/*.eml; do
  name="$(basename "$mail" .eml)"
  : >"$work/q.times"; : >"$work/s.times"
  # One untimed run each, so that neither pays for a cold daemon child.
  "$client" --port "$port" check <"$mail" >/dev/null || true
  spamc -p "$port" -c <"$mail" >/dev/null || true
  for round in $(seq 1 "$rounds"); do
    for tool in $( [ $((round % 2)) -eq 0 ] && echo "q s" || echo "s q"); do
      start=$(now)
      if [ "$tool" = q ]; then
        "$client" --port "$port" check <"$mail" >"$work/out.$tool" || true
      else
        spamc -p "$port" -c <"$mail" >"$work/out.$tool" || true
      fi
      echo $(( ($(now) - start) / 1000 )) >>"$work/$tool.times"
    done
    cmp -s "$work/out.q" "$work/out.s" || { echo "outputs differ for $name: $(cat "$work/out.q") vs $(cat "$work/out.s")" >&2; exit 1; }
  done
  q=$(median <"$work/q.times"); s=$(median <"$work/s.times")
  awk -v n="$name" -v b="$(stat -c %s "$mail")" -v q="$q" -v s="$s" \
    'BEGIN { printf "%-10s %8d %14.2f %14.2f %8.2f\n", n, b, q/1000, s/1000, q/s }'
done

echo
bench="$build/bench/bench_protocol_ping"
if [ -x "$bench" ]; then
  QELVAR_SPAMD_PORT="$port" "$bench" --benchmark_min_time=2
else
  echo "no $bench: build with -DQELVAR_BENCH=ON for the PING round trip" >&2
fi
