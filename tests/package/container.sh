# A throwaway Debian machine for the package tests, sourced by them: this machine's own root
# file system as the read-only lower layer of an overlay whose changes land in a tmpfs, in mount,
# PID, UTS, IPC, network and cgroup namespaces of its own, with Debian's systemd as its PID 1
# (or, for a machine where systemd does not run, a plain command in the same root).
#
# What it never does to this machine: bind-mount a device (the container makes its own nodes,
# /dev/console being a null device, and cannot make more: CAP_MKNOD is dropped), write below /
# (every change lands in the tmpfs), or outlive its test: the mounts live in a mount namespace
# held by one process that dies with the test script (a kill -9 of the script included), systemd
# dies with its launcher, and container_cleanup ends what is left and removes the cgroup folder
# (after a kill -9 the next run removes the empty folders that are left).
#
#   container_prepare          make the overlay and the cgroup folder (call once)
#   container_boot             boot systemd and wait until it runs (again after a reboot)
#   container_run CMD...       run CMD inside the booted container (no standard input)
#   container_copy_in FILE TO  copy a file of this machine into the container's root
#   container_chroot CMD...    run CMD in the same root without systemd (not while booted)
#   container_poweroff         power the booted container off and wait for its end
#   container_cleanup          end everything and remove what container_prepare made
#
# Callers set a trap that calls container_cleanup. Needs root, unshare, nsenter and setpriv.

container_work=
container_holder=
container_cgroup=
container_launcher=
container_pid1=
container_boots=0

# The capabilities systemd-nspawn gives a container, less CAP_MKNOD.
container_capabilities=-all,+audit_control,+audit_write,+chown,+dac_override,+dac_read_search,+fowner,+fsetid,+ipc_owner,+kill,+lease,+linux_immutable,+net_admin,+net_bind_service,+net_broadcast,+net_raw,+setfcap,+setgid,+setpcap,+setuid,+sys_admin,+sys_boot,+sys_chroot,+sys_nice,+sys_ptrace,+sys_resource,+sys_tty_config

container_log() { echo "container: $*" >&2; }

# The cgroup2 hierarchy of this machine: the whole of /sys/fs/cgroup, or its "unified" part on
# a machine with the hybrid layout.
container_cgroup2_root() {
  local candidate
  for candidate in /sys/fs/cgroup /sys/fs/cgroup/unified; do
    if [ "$(stat -f -c %T "$candidate" 2>/dev/null)" = cgroup2fs ]; then
      echo "$candidate"
      return 0
    fi
  done
  return 1
}

# Removes a cgroup folder and the empty ones below it, deepest first, once no process is left.
container_remove_cgroup() {
  local tries=0
  while grep -qx 'populated 1' "$1/cgroup.events" 2>/dev/null; do
    tries=$((tries + 1))
    [ $tries -lt 100 ] || break
    sleep 0.1
  done
  find "$1" -depth -type d -exec rmdir {} \; 2>/dev/null
}

# What a run that was killed outright (no trap runs then) left: its empty folders. Its processes
# and mounts went with it. A run that still lives holds the lock in its folder; one that is just
# being prepared may not hold it yet, and its folder is younger than a minute.
container_sweep() {
  local folder cgroup
  for folder in /tmp/qelvar-container.*; do
    [ -d "$folder" ] && [ ! -L "$folder" ] || continue
    [ -n "$(find "$folder" -maxdepth 0 -mmin +1 2>/dev/null)" ] || continue
    flock -n "$folder/lock" true 2>/dev/null || continue
    cgroup=$(cat "$folder/cgroup" 2>/dev/null || true)
    case "$cgroup" in */qelvar-container.*) [ -d "$cgroup" ] && container_remove_cgroup "$cgroup" ;; esac
    rm -f "$folder/lock" "$folder/cgroup" "$folder"/console.*.log
    rmdir "$folder/layers" "$folder" 2>/dev/null || true
  done
}

container_prepare() {
  local cgroup2
  cgroup2=$(container_cgroup2_root) || { echo "no cgroup2 hierarchy on this machine" >&2; return 1; }
  container_sweep
  container_work=$(mktemp -d /tmp/qelvar-container.XXXXXX)
  exec 8>"$container_work/lock"
  flock 8
  container_cgroup=$(mktemp -d "$cgroup2/qelvar-container.XXXXXX")
  echo "$container_cgroup" >"$container_work/cgroup"
  mkdir "$container_work/layers"

  # The holder: a process in a private mount namespace that keeps the tmpfs and the overlay
  # across the container's reboots, and takes them with it when it ends (with this script).
  unshare --mount --propagation private -- setpriv --pdeathsig KILL -- sleep infinity </dev/null &
  container_holder=$!
  local tries=0
  while [ "$(readlink "/proc/$container_holder/ns/mnt" 2>/dev/null)" = "$(readlink /proc/self/ns/mnt)" ]; do
    tries=$((tries + 1))
    [ $tries -lt 100 ] || { echo "the holder of the container's mounts did not start" >&2; return 1; }
    sleep 0.1
  done
  # This machine may run the service itself (scripts/run does, from its build folder): its
  # settings, logs and units would be the container's too, and would point the packaged service
  # at this machine's build folder. The container starts as a machine where the service never
  # ran; the removals are whiteouts in the tmpfs, and rm follows no link.
  nsenter -t "$container_holder" -m -- sh -euc '
    layers=$1
    mount -t tmpfs -o mode=755,size=3g qelvar-container "$layers"
    mkdir "$layers/upper" "$layers/work" "$layers/root"
    mount -t overlay -o "lowerdir=/,upperdir=$layers/upper,workdir=$layers/work" qelvar-container "$layers/root"
    rm -rf -- "$layers/root/var/lib/ZEL Software" "$layers/root/etc/systemd/system/QelvarControl.service" \
      "$layers/root/etc/systemd/system/QelvarControl.service.d"
  ' sh "$container_work/layers"
}

container_root() { echo "$container_work/layers/root"; }

# Fresh device nodes in a tmpfs on $root/dev (never the machine's own): sourced by the scripts
# below, which run in namespaces of their own.
container_devices_script='
mount -t tmpfs -o mode=755,nosuid,size=4m dev "$root/dev"
mknod -m 666 "$root/dev/null" c 1 3
mknod -m 666 "$root/dev/zero" c 1 5
mknod -m 666 "$root/dev/full" c 1 7
mknod -m 666 "$root/dev/random" c 1 8
mknod -m 666 "$root/dev/urandom" c 1 9
mknod -m 666 "$root/dev/tty" c 5 0
# The container has no console of its own: what is written there is thrown away.
mknod -m 600 "$root/dev/console" c 1 3
mkdir "$root/dev/pts" "$root/dev/shm"
mount -t devpts -o newinstance,ptmxmode=0666,mode=620,gid=5 devpts "$root/dev/pts"
ln -s pts/ptmx "$root/dev/ptmx"
ln -s /proc/self/fd "$root/dev/fd"
ln -s /proc/self/fd/0 "$root/dev/stdin"
ln -s /proc/self/fd/1 "$root/dev/stdout"
ln -s /proc/self/fd/2 "$root/dev/stderr"
'

# Runs inside the new namespaces, as their PID 1, before systemd: the API file systems of the
# container, fresh device nodes, then the root is switched and systemd takes over this process.
container_init_script='
set -eu
root=$1
capabilities=$2
mount -t proc -o nosuid,nodev,noexec proc "$root/proc"
mount --bind "$root/proc/sys" "$root/proc/sys"
mount -o remount,bind,ro "$root/proc/sys"
mount -t sysfs -o ro,nosuid,nodev,noexec sysfs "$root/sys"
mount -t cgroup2 -o nosuid,nodev,noexec cgroup2 "$root/sys/fs/cgroup"
'"$container_devices_script"'
hostname qelvar-test
cd "$root"
pivot_root . .
umount -l .
exec setpriv --bounding-set "$capabilities" -- env -i container=qelvar-test TERM=dumb \
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  /lib/systemd/systemd systemd.mask=console-getty.service systemd.firstboot=no
'

# The same root as a chroot without systemd, as an image build has it: its own PID namespace
# and /proc, fresh device nodes.
container_chroot_script='
set -eu
root=$1
capabilities=$2
shift 2
mount -t proc -o nosuid,nodev,noexec proc "$root/proc"
'"$container_devices_script"'
exec setpriv --bounding-set "$capabilities" -- chroot "$root" env -i \
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 HOME=/root TERM=dumb \
  DEBIAN_FRONTEND=noninteractive "$@"
'

container_boot() {
  container_boots=$((container_boots + 1))
  local console="$container_work/console.$container_boots.log"
  (
    # The container's cgroup namespace is rooted in the folder of this run.
    echo "$BASHPID" >"$container_cgroup/cgroup.procs"
    exec nsenter -t "$container_holder" -m -- setpriv --pdeathsig KILL -- \
      unshare --pid --fork --kill-child --mount --uts --ipc --net --cgroup --propagation private -- \
      sh -c "$container_init_script" sh "$(container_root)" "$container_capabilities"
  ) </dev/null >"$console" 2>&1 &
  container_launcher=$!
  # Its end (SIGHUP at a reboot) is this script's business, not a job report on standard error.
  disown "$container_launcher"
  container_pid1=
  local tries=0
  while :; do
    container_pid1=$(cat "/proc/$container_launcher/task/$container_launcher/children" 2>/dev/null | awk '{print $1}')
    [ -n "$container_pid1" ] && [ "$(readlink "/proc/$container_pid1/exe" 2>/dev/null)" = /usr/lib/systemd/systemd ] && break
    tries=$((tries + 1))
    if [ $tries -ge 300 ] || ! kill -0 "$container_launcher" 2>/dev/null; then
      echo "systemd did not start in the container; its console:" >&2
      cat "$console" >&2
      return 1
    fi
    sleep 0.1
  done
  tries=0
  local state=
  while :; do
    state=$(container_run systemctl is-system-running 2>/dev/null || true)
    case "$state" in running | degraded) break ;; esac
    tries=$((tries + 1))
    if [ $tries -ge 600 ]; then
      echo "the container's systemd did not finish booting (state: $state)" >&2
      container_run systemctl --failed --no-pager >&2 || true
      return 1
    fi
    sleep 0.1
  done
}

container_run() {
  nsenter -t "$container_pid1" -a -- env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 HOME=/root TERM=dumb DEBIAN_FRONTEND=noninteractive SYSTEMD_PAGER= "$@" </dev/null
}

# Copies the file $1 of this machine to the path $2 of the container's root.
container_copy_in() {
  nsenter -t "$container_holder" -m -- cp -- "$1" "$(container_root)/$2"
}

container_chroot() {
  nsenter -t "$container_holder" -m -- unshare --pid --fork --kill-child --mount --propagation private -- \
    sh -c "$container_chroot_script" sh "$(container_root)" "$container_capabilities" "$@" </dev/null
}

# Waits until the booted container's systemd has ended; 1 when it has not within $1 tenths of a
# second.
container_wait_end() {
  local tries=0
  while kill -0 "$container_launcher" 2>/dev/null; do
    tries=$((tries + 1))
    [ $tries -lt "$1" ] || return 1
    sleep 0.1
  done
  container_launcher=
}

container_poweroff() {
  [ -n "$container_launcher" ] || return 0
  container_run systemctl poweroff --no-block >/dev/null 2>&1 || true
  container_wait_end 600 || { kill -KILL "$container_launcher" 2>/dev/null; container_wait_end 100; }
}

container_cleanup() {
  set +e
  if [ -n "$container_launcher" ]; then
    kill -KILL "$container_launcher" 2>/dev/null
    container_wait_end 100
  fi
  if [ -n "$container_cgroup" ] && [ -d "$container_cgroup" ]; then
    # Whatever is left in the container's cgroups ends; then the folders go.
    [ -e "$container_cgroup/cgroup.kill" ] && echo 1 >"$container_cgroup/cgroup.kill" 2>/dev/null
    container_remove_cgroup "$container_cgroup"
  fi
  if [ -n "$container_holder" ]; then
    kill -KILL "$container_holder" 2>/dev/null
    wait "$container_holder" 2>/dev/null
  fi
  # The holder's end took the mounts with it; what is left is an empty mount point.
  if [ -n "$container_work" ] && [ -d "$container_work" ]; then
    rmdir "$container_work/layers" 2>/dev/null
    rm -f "$container_work"/console.*.log "$container_work/cgroup" "$container_work/lock"
    exec 8>&-
    rmdir "$container_work" 2>/dev/null
  fi
  container_holder= container_cgroup= container_work= container_launcher=
}
