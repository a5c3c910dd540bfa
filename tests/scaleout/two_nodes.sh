#!/usr/bin/env bash
# Two machines that share their Bayes learning through one Redis server, played on this one:
# a redis-server of this check's own on a loopback port, and two Qelvar services, each in a PID
# namespace of its own (the service ends every spamd it can see), each with its daemon on a
# loopback port of its own, both pointed at that Redis.
#
#   two_nodes.sh BUILD_FOLDER
#
# Checks: what node A learns (20 spam, 20 ham) makes the Bayes rules fire on node B, and
# sa-learn reading the Redis store counts it; a client with the host list A,B gets a verdict
# for every message while node A is ended as a whole; with Redis stopped both nodes go on
# checking mail, warn once, and say when Redis is back. Exit 77 (skipped) only where no PID
# namespace can be made; everything started here is ended by its process ID at the end.
set -euo pipefail

build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
. "$repo/tests/package/verdicts.sh"

unshare --pid --fork --mount-proc true 2>/dev/null || skip "no PID namespace can be made here"
for tool in redis-server sa-learn; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/deps installs it)"
done
[ -x "$build/qelvar" ] && [ -x "$build/qelvar-client" ] || fail "build qelvar and qelvar-client in $build first"

# The machine's spamd processes are shared by every test on it: the service's tests end them
# all, holding this lock exclusively. These daemons are this check's own.
exec 9>/tmp/qelvar-tests-spamd.lock
flock -s 9

work=$(mktemp -d /tmp/qelvar-two-nodes.XXXXXX)
# The daemons' workers run as an unprivileged user and must reach the rules below it.
chmod 755 "$work"
password='two#nodes=share'
# A port the system hands out as free at this moment (SpamAssassin brings Perl along).
free_port() { perl -MIO::Socket::INET -e 'print IO::Socket::INET->new(LocalAddr => "127.0.0.1:0", Listen => 1)->sockport'; }
redis_port=$(free_port)
redis_pid=
declare -A node_pid=()
# How many daemon starts each node's service has confirmed by now, as this check counts them.
declare -A starts=([A]=0 [B]=0)

# The node's service: the child of its unshare, PID 1 of the node's namespace.
service_of() {  # NAME
  pgrep -P "${node_pid[$1]}" | head -n 1
}
stop_node() {  # NAME: ends the node's service, which ends its daemon; its namespace goes with it
  local pid=${node_pid[$1]:-} service
  [ -n "$pid" ] || return 0
  service=$(service_of "$1" || true)
  [ -z "$service" ] || kill -TERM "$service" 2>/dev/null || true
  for _ in $(seq 1 600); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  # A service that did not end: its unshare takes the whole namespace along (--kill-child).
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  node_pid[$1]=
}
stop_redis() {
  [ -n "$redis_pid" ] || return 0
  kill -TERM "$redis_pid" 2>/dev/null || true
  wait "$redis_pid" 2>/dev/null || true
  redis_pid=
}
finish() {
  local status=$?
  if [ "$status" -ne 0 ] && [ "$status" -ne 77 ]; then
    for name in A B; do
      [ -f "$work/$name/lib/ZEL Software/Qelvar/Service.log" ] || continue
      echo "--- node $name, Service.log, last lines:" >&2
      tail -n 30 "$work/$name/lib/ZEL Software/Qelvar/Service.log" >&2 || true
    done
  fi
  stop_node A
  stop_node B
  stop_redis
  rm -rf --one-file-system "$work"
  exit "$status"
}
trap finish EXIT

start_redis() {
  mkdir -p "$work/redis"
  redis-server --port "$redis_port" --bind 127.0.0.1 --requirepass "$password" --save '' --appendonly no \
    --dir "$work/redis" >>"$work/redis/log" 2>&1 &
  redis_pid=$!
  for _ in $(seq 1 100); do
    REDISCLI_AUTH=$password redis-cli -p "$redis_port" ping 2>/dev/null | grep -q PONG && return 0
    sleep 0.1
  done
  fail "redis-server did not answer"
}

appdata() { echo "$work/$1/lib/ZEL Software/Qelvar"; }
port() { [ "$1" = A ] && echo "$port_a" || echo "$port_b"; }
port_a=$(free_port)
port_b=$(free_port)

lay_out_node() {  # NAME
  local name=$1 folder="$work/$1" data
  data=$(appdata "$name")
  mkdir -p "$folder/sa" "$data" "$folder/profile"
  cp "$build/qelvar" "$folder/sa/qelvar"
  sh "$repo/scripts/layout" "$folder/sa" "$data" >/dev/null
  # Bayes answers after 10 messages of each kind (200 by default), and only what is taught.
  printf 'bayes_min_spam_num 10\nbayes_min_ham_num 10\nbayes_auto_learn 0\n' >>"$data/sa-config/local.cf"
  cat >"$data/Service.config" <<XML
<TQelvarOptions>
  <AutoUpdateRules>False</AutoUpdateRules>
  <DebugMode>True</DebugMode>
  <UserProfilePath>$folder/profile</UserProfilePath>
  <BayesRedisServer>127.0.0.1:$redis_port</BayesRedisServer>
  <BayesRedisDatabase>3</BayesRedisDatabase>
  <BayesRedisPassword>$password</BayesRedisPassword>
</TQelvarOptions>
XML
  cat >"$data/SpamD.config" <<XML
<TSpamdOptions>
  <ListenPort>$(port "$name")</ListenPort>
  <AllowTell>True</AllowTell>
</TSpamdOptions>
XML
}

start_node() {  # NAME
  local name=$1 folder="$work/$1"
  QELVAR_COMMON_APPDATA="$folder/lib" QELVAR_INSTANCE_LOCK="$folder/instance.lock" \
    QELVAR_SYSLOG_SOCKET="$folder/no-syslog" \
    unshare --pid --fork --kill-child --mount-proc "$folder/sa/qelvar" >>"$folder/output" 2>&1 &
  node_pid[$name]=$!
  starts[$name]=$((starts[$name] + 1))
}

client() {  # PORT COMMAND < message
  "$build/qelvar-client" --port "$1" --timeout 60000 "$2"
}

# The node's daemon answers, and its service has confirmed the start (a daemon ended before
# that would be a failed start, not a crash).
wait_for_daemon() {  # NAME
  wait_for_log "$1" "SpamD start successful" "${starts[$1]}"
  for _ in $(seq 1 900); do
    [ "$(client "$(port "$1")" ping 2>/dev/null)" = PONG ] && return 0
    kill -0 "${node_pid[$1]}" 2>/dev/null || fail "node $1's service ended: $(tail -n 5 "$work/$1/output")"
    sleep 0.2
  done
  fail "node $1's daemon did not answer"
}

log_count() {  # NAME TEXT: 0 while the service has not written its log yet
  local log
  log="$(appdata "$1")/Service.log"
  if [ -f "$log" ]; then grep -c -F -- "$2" "$log" || true; else echo 0; fi
}

wait_for_log() {  # NAME TEXT COUNT
  for _ in $(seq 1 900); do
    [ "$(log_count "$1" "$2")" -ge "$3" ] && return 0
    sleep 0.2
  done
  fail "node $1 did not write \"$2\" $3 times"
}

# The daemon of a node, ended as a crash would: the service restarts it, and asks Redis first.
restart_daemon() {  # NAME
  local name=$1 daemon
  daemon=$(pgrep -P "$(service_of "$name")" -x spamd | head -n 1 || true)
  [ -n "$daemon" ] || fail "node $name has no daemon to end"
  kill -TERM "$daemon"
  starts[$name]=$((starts[$name] + 1))
  wait_for_daemon "$name"
}

message() {  # KIND NUMBER: a message of its own, with words of its kind
  local kind=$1 number=$2 words
  if [ "$kind" = spam ]; then
    words="cheap replica watches casino jackpot winner claim prize pharmacy pills discount viagra lottery bonus cash"
  else
    words="meeting agenda quarterly report budget review project schedule minutes colleague invoice attached draft"
  fi
  printf 'From: %s%d@example.org\nTo: user@example.net\nSubject: %s %d %s\nMessage-ID: <%s-%d-%s@example.org>\nDate: Mon, 7 Dec 2026 10:%02d:00 +0000\n\n' \
    "$kind" "$number" "$kind" "$number" "$(echo "$words" | cut -d' ' -f$((number % 5 + 1))-$((number % 5 + 4)))" \
    "$kind" "$number" "$RANDOM" $((number % 60))
  for line in 1 2 3 4; do
    echo "$words" | tr ' ' '\n' | shuf --random-source=<(yes "$number$line") | tr '\n' ' '
    echo
  done
}

mkdir -p "$work/messages"
for number in $(seq 1 20); do
  message spam "$number" >"$work/messages/spam-$number"
  message ham "$number" >"$work/messages/ham-$number"
done
message spam 99 >"$work/messages/new-spam"

start_redis
lay_out_node A
lay_out_node B
start_node A
start_node B
wait_for_daemon A
wait_for_daemon B
for name in A B; do
  grep -q -F "bayes_store_module Mail::SpamAssassin::BayesStore::Redis" "$(appdata "$name")/sa-config/local.cf" ||
    fail "node $name's local.cf does not point at the Redis store"
  # The password is in local.cf and Service.config: root's and (local.cf) the daemon's workers'.
  modes="$(stat -c '%a %U' "$(appdata "$name")/sa-config/local.cf") $(stat -c '%a %U' "$(appdata "$name")/Service.config")"
  [ "$modes" = "640 root 600 root" ] || fail "node $name: local.cf and Service.config are $modes"
done
echo "ok: both nodes run their daemons, pointed at the shared Redis"

for number in $(seq 1 20); do
  client "$port_a" learn-spam <"$work/messages/spam-$number" >/dev/null || fail "node A did not learn spam $number"
  client "$port_a" learn-ham <"$work/messages/ham-$number" >/dev/null || fail "node A did not learn ham $number"
done
symbols=$(client "$port_b" symbols <"$work/messages/new-spam" || true)
case ",$symbols," in
  *,BAYES_*) echo "ok: node B fires Bayes rules on what node A learned ($symbols)" ;;
  *) fail "node B shows no Bayes rule: $symbols" ;;
esac
magic=$(sa-learn --siteconfigpath "$(appdata A)/sa-config" --dump magic 2>&1)
nspam=$(echo "$magic" | awk '/non-token data: nspam/ {print $3}')
nham=$(echo "$magic" | awk '/non-token data: nham/ {print $3}')
[ "$nspam" = 20 ] && [ "$nham" = 20 ] || fail "the Redis store counts $nspam spam and $nham ham: $magic"
echo "ok: sa-learn through the Redis store counts 20 spam and 20 ham"

verdicts=0
for number in $(seq 1 20); do
  if [ "$number" = 6 ]; then
    # Node A ended as a whole: its service is PID 1 of its namespace, which takes the daemon along.
    kill -KILL "$(service_of A)"
    wait "${node_pid[A]}" 2>/dev/null || true
    node_pid[A]=
  fi
  status=0
  "$build/qelvar-client" --host "127.0.0.1:$port_a,127.0.0.1:$port_b" --timeout 60000 check \
    <"$work/messages/ham-$number" >/dev/null || status=$?
  [ "$status" -le 1 ] || fail "message $number got no verdict through A,B (exit $status)"
  verdicts=$((verdicts + 1))
done
echo "ok: all $verdicts messages got a verdict through the host list A,B while node A was ended"

start_node A
wait_for_daemon A
stop_redis
for name in A B; do
  restart_daemon "$name"
  wait_for_log "$name" "of the shared Bayes store does not answer" 1
  status=0
  client "$(port "$name")" check <"$work/messages/new-spam" >/dev/null || status=$?
  [ "$status" -le 1 ] || fail "node $name gave no verdict without Redis (exit $status)"
  restart_daemon "$name"
  [ "$(log_count "$name" "of the shared Bayes store does not answer")" = 1 ] || fail "node $name warned more than once"
done
echo "ok: without Redis both nodes check mail and each warned once"
start_redis
for name in A B; do
  restart_daemon "$name"
  wait_for_log "$name" "of the shared Bayes store answers again" 1
  if grep -q -F -- "$password" "$(appdata "$name")/Service.log"; then fail "node $name logged the Redis password"; fi
done
echo "ok: both nodes said that Redis is back, and neither logged its password"
