#!/usr/bin/env bash
# What a list of daemons costs qelvar-client, against two real spamd on loopback ports of their
# own, in one run:
#   1. a dead first daemon: the median time to a verdict (check of a small ham message) through
#      the second one of the list, beside the same check with the live daemon alone; the dead one
#      either refuses (nothing listens on its port: a machine that is up without its daemon) or
#      never accepts (a listener whose queue is full, as a machine that drops the connection
#      attempt: it costs the whole --timeout, TIMEOUT_MS here) or is stopped (its system takes
#      the connection and the message, and no answer begins: it costs the first-answer limit,
#      FIRST_ANSWER_MS here); a ping through the same lists shows the connection attempt alone,
#      without the daemon's work;
#   2. messages per second through one daemon, and through both with --randomize, with CLIENTS
#      clients at once (each a qelvar-client process per message, as a mail server runs it).
# On one machine both daemons share its processors: the second figure shows what the list
# costs, not how a second machine scales.
#
# Usage: bench/client_hosts.sh [BUILD_DIR]   (default build/; needs qelvar-client built there).
#        ROUNDS=N checks per variant for the dead-daemon figures (20), MESSAGES=N messages per
#        throughput figure (60), CLIENTS=N clients at once (4), CHILDREN=N children per daemon
#        (2), TIMEOUT_MS=N the client's time-out in the never-accepting case (2000),
#        FIRST_ANSWER_MS=N its first-answer time-out in the stopped case (1000).
# The daemons are started and ended here by their own process IDs, under a shared hold of the
# machine-wide lock that the tests running a daemon of their own take (tests/common/SpamdFixture).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$here/build}" && pwd)"
rounds="${ROUNDS:-20}"
messages="${MESSAGES:-60}"
clients="${CLIENTS:-4}"
children="${CHILDREN:-2}"
timeout_ms="${TIMEOUT_MS:-2000}"
first_answer_ms="${FIRST_ANSWER_MS:-1000}"
client="$build/qelvar-client"
[ -x "$client" ] || { echo "no $client: build qelvar-client first" >&2; exit 1; }
[ -x /usr/sbin/spamd ] || { echo "spamd is not installed (Debian package spamd)" >&2; exit 1; }

# The service's tests end every spamd of the machine while they hold this lock exclusively.
lock=/tmp/qelvar-tests-spamd.lock
[ -e "$lock" ] || : >>"$lock"
exec 9<"$lock"
flock -s -n 9 || { echo "waiting for the tests that hold $lock" >&2; flock -s 9; }

work="$(mktemp -d)"
pids=()        # the daemons: SIGINT ends one with its children
listener=""    # the never-accepting listener: a background job ignores SIGINT
stopped=""     # the listener that stands for a stopped daemon
cleanup() {
  for pid in "${pids[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
  for job in $listener $stopped; do kill -TERM "$job" 2>/dev/null || true; wait "$job" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# spamd started as root runs as nobody: it needs to reach the folder and write its home.
chmod 755 "$work"
start_spamd() {  # name -> prints the port
  local name="$1" folder="$work/$1" port
  mkdir -p "$folder/home" "$folder/site"; chmod 755 "$folder"; chmod 777 "$folder/home"
  cp /etc/spamassassin/*.pre "$folder/site/"
  printf 'bayes_path %s/home/bayes\nbayes_file_mode 0666\nbayes_auto_learn 0\n' "$folder" >"$folder/site/local.cf"
  port="$(free_port)"
  /usr/sbin/spamd --allow-tell --local --nouser-config --listen="127.0.0.1:$port" \
    --configpath=/usr/share/spamassassin --siteconfigpath="$folder/site" --helper-home-dir="$folder/home" \
    --syslog="$folder/spamd.log" --pidfile="$folder/spamd.pid" --min-children="$children" \
    --max-children="$children" >/dev/null 2>&1 &
  pids+=($!)
  echo "$port" >"$folder/port"
}
wait_spamd() {  # name pid
  local port; port="$(cat "$work/$1/port")"
  for _ in $(seq 1 900); do
    if "$client" --host "127.0.0.1:$port" --timeout 1000 ping >/dev/null 2>&1; then return 0; fi
    kill -0 "$2" 2>/dev/null || { echo "spamd $1 ended; its log:" >&2; tail -20 "$work/$1/spamd.log" >&2; exit 1; }
    sleep 0.2
  done
  echo "spamd $1 did not answer within 3 minutes" >&2; exit 1
}
start_spamd one; start_spamd two
wait_spamd one "${pids[0]}"; wait_spamd two "${pids[1]}"
one="127.0.0.1:$(cat "$work/one/port")"
two="127.0.0.1:$(cat "$work/two/port")"
refused="127.0.0.1:$(free_port)"

# A listener that never accepts, its queue filled by connections of its own: the kernel leaves
# every further attempt unanswered.
python3 - "$work/stuck.port" <<'PY' &
import socket, sys, time
listener = socket.socket(); listener.bind(("127.0.0.1", 0)); listener.listen(0)
port = listener.getsockname()[1]
queued = []
while True:
    s = socket.socket(); s.settimeout(0.3)
    try:
        s.connect(("127.0.0.1", port)); queued.append(s)
    except OSError:
        break
open(sys.argv[1], "w").write(str(port))
time.sleep(3600)
PY
listener=$!
for _ in $(seq 1 100); do [ -s "$work/stuck.port" ] && break; sleep 0.1; done
stuck="127.0.0.1:$(cat "$work/stuck.port")"

# A stopped daemon: the kernel completes its connections and buffers the message, and nothing
# reads it (a listener that never accepts, its queue roomy).
python3 - "$work/stopped.port" <<'PY' &
import socket, sys, time
listener = socket.socket(); listener.bind(("127.0.0.1", 0)); listener.listen(1024)
open(sys.argv[1], "w").write(str(listener.getsockname()[1]))
time.sleep(3600)
PY
stopped=$!
for _ in $(seq 1 100); do [ -s "$work/stopped.port" ] && break; sleep 0.1; done
frozen="127.0.0.1:$(cat "$work/stopped.port")"

headers='From: Anna <anna@example.org>\r\nTo: team@example.com\r\nDate: Sat, 12 Dec 2026 10:00:00 +0000\r\nMessage-ID: <%s@example.org>\r\n'
printf "$headers"'Subject: Minutes\r\n\r\nThe minutes of Tuesday are attached.\r\nAnna\r\n' ham >"$work/ham.eml"

now() { date +%s%N; }
median() { sort -n | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
check() {  # hosts [more client arguments] -> exit status of a check that must give a verdict
  local hosts="$1"; shift
  local status=0
  "$client" --host "$hosts" "$@" check <"$work/ham.eml" >/dev/null || status=$?
  [ "$status" -le 1 ] || { echo "check through $hosts failed with $status" >&2; exit 1; }
}

# One untimed check through each, so that no variant pays for a cold daemon child.
check "$one"; check "$two"

echo "== A dead first daemon: time to a verdict through the second (median of $rounds, ms)"
# Each check variant beside a ping through the same list: a ping costs the daemon next to
# nothing, so the difference there is the connection attempt itself.
variants=(alone refused stuck stopped ping-alone ping-refused)
for v in "${variants[@]}"; do : >"$work/$v.times"; done
ping_through() {
  "$client" --host "$1" --timeout "$timeout_ms" ping >/dev/null || { echo "ping through $1 failed" >&2; exit 1; }
}
for round in $(seq 1 "$rounds"); do
  # A fresh random order every round, so that no variant always follows another (after the
  # never-accepting one the daemon has been idle for the whole time-out).
  for v in $(shuf -e "${variants[@]}"); do
    start=$(now)
    case "$v" in
      alone) check "$one" --timeout "$timeout_ms" ;;
      refused) check "$refused,$one" --timeout "$timeout_ms" ;;
      stuck) check "$stuck,$one" --timeout "$timeout_ms" ;;
      stopped) check "$frozen,$one" --first-answer-timeout "$first_answer_ms" ;;
      ping-alone) ping_through "$one" ;;
      ping-refused) ping_through "$refused,$one" ;;
    esac
    echo $(( ($(now) - start) / 1000 )) >>"$work/$v.times"
  done
done
report() {  # label variant baseline-variant
  awk -v l="$1" -v m="$(median <"$work/$2.times")" -v a="$(median <"$work/$3.times")" \
    'BEGIN { printf "  %-44s %9.2f ms   cost %+9.2f ms\n", l, m/1000, (m-a)/1000 }'
}
report "check, live daemon alone" alone alone
report "check, refusing daemon first" refused alone
report "check, never-accepting first (--timeout $timeout_ms)" stuck alone
report "check, stopped first (first answer ${first_answer_ms}ms)" stopped alone
report "ping, live daemon alone" ping-alone ping-alone
report "ping, refusing daemon first" ping-refused ping-alone

echo "== Messages per second, $clients clients at once, $messages messages, $children children per daemon"
throughput() {  # label, client arguments...
  local label="$1"; shift
  local start elapsed
  export QC_CLIENT="$client" QC_MAIL="$work/ham.eml"
  start=$(now)
  # shellcheck disable=SC2016
  seq 1 "$messages" | xargs -P "$clients" -I{} sh -c '
    status=0; "$QC_CLIENT" "$@" check <"$QC_MAIL" >/dev/null || status=$?
    [ "$status" -le 1 ] || { echo "a check failed with $status" >&2; exit 255; }' sh "$@"
  elapsed=$(( $(now) - start ))
  awk -v l="$label" -v n="$messages" -v e="$elapsed" 'BEGIN { printf "  %-44s %9.2f msg/s\n", l, n/(e/1e9) }'
}
throughput "one daemon" --host "$one"
throughput "two daemons, --randomize" --host "$one,$two" --randomize
throughput "one daemon" --host "$one"
throughput "two daemons, --randomize" --host "$one,$two" --randomize
requests() { grep -c 'spamd: \(clean message\|identified spam\)' "$work/$1/spamd.log" || true; }
echo "  checks served: daemon one $(requests one), daemon two $(requests two) (untimed ones included)"
echo "  (both daemons on this machine's $(nproc) processors: the list's cost, not the scaling of a second machine)"
