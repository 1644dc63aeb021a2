#!/usr/bin/env bash
# Runs the documented Slurm job array on a real Slurm: starts a one-node
# cluster on this machine (Debian's slurm-wlm and munge; a munge key,
# munged, slurmctld and slurmd with all their state, sockets, logs and pid
# files under one temporary folder and their ports picked free), submits the
# documentation's job-array script byte for byte with `sbatch --wait` over a
# generated mesh and COLMAP text model, and checks that all four tasks
# completed and that every map equals the one a single local
# `facetrix-render --format npy` run writes for the same model.
#
#   bash tools/slurm-test.sh BUILD-DIR      # e.g. build, holding facetrix-render
#
# It needs root (slurmd starts the job's processes) and installs slurm-wlm
# and munge when they are missing. Where Slurm cannot start (not root, the
# packages cannot be installed, a daemon does not come up in time) it prints
# one line "slurm test skipped: why" and exits 0; any other failure is one
# line "slurm test failed: why" (with the logs that tell more) and exit 1.
# The daemons are stopped by their process IDs and the folder removed on
# every way out.
set -euo pipefail

# The document whose job-array script is submitted: the fenced bash block
# that holds both "#SBATCH --array" and "--shard".
script_source=docs/pipelines.md

# Seconds to wait for munged, for slurmd to register, and for the whole job.
munge_timeout=20
node_timeout=60
job_timeout=180

skip() {
  echo "slurm test skipped: $*"
  exit 0
}
fail() {
  echo "slurm test failed: $*" >&2
  exit 1
}

[ $# -eq 1 ] || {
  echo "usage: bash tools/slurm-test.sh BUILD-DIR" >&2
  exit 2
}
[ -x "$1/facetrix-render" ] || fail "$1/facetrix-render is not built (cmake --build $1 --target facetrix-render)"
build=$(cd "$1" && pwd)
cd "$(dirname "$0")/.."

# The job script, extracted by its content so that it is submitted exactly
# as documented.
[ -r "$script_source" ] || fail "$script_source cannot be read"
job_script() {
  LC_ALL=C awk '
    !inside && /^```bash[[:space:]]*$/ { inside = 1; block = ""; next }
    inside && /^```[[:space:]]*$/ {
      inside = 0
      if (block ~ /(^|\n)#SBATCH --array/ && block ~ /--shard/) { found++; text = block }
      next
    }
    inside { block = block $0 "\n" }
    END {
      if (found != 1) exit 1
      printf "%s", text
    }' "$script_source"
}
script=$(job_script && echo x) || fail "$script_source holds no single fenced bash block with #SBATCH --array and --shard"
script=${script%x}  # the x keeps the block's last newline through $(...)

# --- The cluster's software --------------------------------------------

[ "$(id -u)" = 0 ] || skip "needs root to run slurmd (run as root: bash tools/slurm-test.sh $1)"
source tools/packages.sh
mapfile -t absent < <(missing_packages slurm-wlm munge)
if [ ${#absent[@]} -gt 0 ]; then
  install_packages "${absent[@]}" || skip "the Debian packages ${absent[*]} cannot be installed"
fi
for tool in munged mungekey munge unmunge slurmctld slurmd sbatch sinfo scontrol scancel; do
  command -v "$tool" > /dev/null || skip "$tool is missing after installing slurm-wlm and munge"
done

# --- Clean-up on every way out ------------------------------------------

tmp=$(mktemp -d "${TMPDIR:-/tmp}/facetrix-slurm.XXXXXX")
conf=$tmp/etc/slurm.conf
munged_pid='' slurmctld_pid='' slurmd_pid='' sbatch_pid='' job_id=''

# Ends a daemon started by this script: SIGTERM, then SIGKILL after 15 s.
stop_pid() {
  local pid=$1 i
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2> /dev/null || true
  for ((i = 0; i < 150; i++)); do
    # Exited (gone, or a zombie waiting for this shell's wait).
    [ -e "/proc/$pid" ] && [ "$(awk '{print $3}' "/proc/$pid/stat" 2> /dev/null)" != Z ] || break
    sleep 0.1
  done
  kill -KILL "$pid" 2> /dev/null || true
  wait "$pid" 2> /dev/null || true
}

# The process IDs of what the job started, left when a job is cut short:
# slurmd's slurmstepd processes (marked by FACETRIX_SLURM_TEST, which only
# the daemons get) and the tasks of this job on this cluster.
job_pids() {
  local e pid comm
  {
    grep -lzxF "FACETRIX_SLURM_TEST=$tmp" /proc/[0-9]*/environ
    [ -z "$job_id" ] || grep -lzxF "SLURM_ARRAY_JOB_ID=$job_id" /proc/[0-9]*/environ | while read -r e; do
      grep -qzxF "SLURM_CONF=$conf" "$e" && echo "$e"
    done
  } 2> /dev/null | while read -r e; do
    pid=${e#/proc/}
    pid=${pid%/environ}
    [ "$pid" != "$slurmd_pid" ] && [ "$pid" != "$slurmctld_pid" ] || continue
    read -r comm < "/proc/$pid/comm" 2> /dev/null || continue
    # Of the daemons' own children only slurmstepd; the tasks all.
    if [ "$comm" = slurmstepd ] || ! grep -qzxF "FACETRIX_SLURM_TEST=$tmp" "$e" 2> /dev/null; then
      echo "$pid"
    fi
  done
  return 0
}

cleanup() {
  local status=$? i pid
  trap - EXIT INT TERM
  set +e
  if [ -n "$sbatch_pid" ]; then
    job_id=$(head -n 1 "$tmp/sbatch.out" 2> /dev/null | cut -d ';' -f 1)
    stop_pid "$sbatch_pid"
  fi
  if [ -n "$job_id" ] && [ -n "$slurmctld_pid" ]; then
    timeout 10 scancel "$job_id" 2> /dev/null
  fi
  # Give slurmd the time to end the job's steps itself, then end what is left.
  for ((i = 0; i < 100; i++)); do
    [ -z "$(job_pids)" ] && break
    sleep 0.1
  done
  for pid in $(job_pids); do kill -KILL "$pid" 2> /dev/null; done
  stop_pid "$slurmd_pid"
  stop_pid "$slurmctld_pid"
  stop_pid "$munged_pid"
  rm -rf "$tmp"
  exit "$status"
}
trap cleanup EXIT
trap 'echo "slurm test failed: interrupted" >&2; exit 130' INT
trap 'echo "slurm test failed: terminated" >&2; exit 143' TERM

# --- The scene: a mesh and a COLMAP text model ----------------------------

# The job writes into maps/ of its working folder, which --out-dir wants to
# exist already.
scene=$tmp/scene
mkdir -p "$scene/sparse/0" "$scene/maps" "$tmp/local"
printf '%s' "$script" > "$tmp/job.sh"

# A bumpy sphere of radius about 1 around the origin: 64 x 32 segments,
# quads between the rings and triangle fans at the poles (2048 faces).
awk -v nu=64 -v nv=32 'BEGIN {
  pi = atan2(0, -1)
  nvert = nu * (nv - 1) + 2
  nface = nu * (nv - 2) + 2 * nu
  print "ply"; print "format ascii 1.0"
  print "element vertex " nvert; print "property float x"; print "property float y"; print "property float z"
  print "element face " nface; print "property list uchar int vertex_index"; print "end_header"
  print 0, 0, 1
  for (j = 1; j < nv; j++) {
    th = pi * j / nv
    for (i = 0; i < nu; i++) {
      ph = 2 * pi * i / nu
      r = 1 + 0.12 * sin(3 * th) * cos(5 * ph)
      printf "%.6f %.6f %.6f\n", r * sin(th) * cos(ph), r * sin(th) * sin(ph), r * cos(th)
    }
  }
  print 0, 0, -1
  last = nvert - 1
  for (i = 0; i < nu; i++) print 3, 0, 1 + i, 1 + (i + 1) % nu
  for (j = 0; j < nv - 2; j++)
    for (i = 0; i < nu; i++) {
      a = 1 + j * nu + i; b = 1 + j * nu + (i + 1) % nu
      print 4, a, a + nu, b + nu, b
    }
  for (i = 0; i < nu; i++) print 3, last, 1 + (nv - 2) * nu + (i + 1) % nu, 1 + (nv - 2) * nu + i
}' > "$scene/mesh.ply"

# Ten images around it at distance 4, looking at the origin, with a PINHOLE
# and a SIMPLE_PINHOLE camera. COLMAP's world-to-camera rotation has the rows
# x right, y down, z forward; its quaternion is written QW QX QY QZ.
cat > "$scene/sparse/0/cameras.txt" << 'EOF'
# Camera list with one line of data per camera:
#   CAMERA_ID, MODEL, WIDTH, HEIGHT, PARAMS[]
1 PINHOLE 160 120 150 140 80 60
2 SIMPLE_PINHOLE 120 120 110 60 60
EOF
: > "$scene/sparse/0/points3D.txt"
awk -v n=10 'BEGIN {
  pi = atan2(0, -1)
  print "# Image list with two lines of data per image:"
  for (k = 0; k < n; k++) {
    az = 2 * pi * k / n; el = pi / 180 * (-40 + 90 * k / (n - 1))
    cx = 4 * cos(el) * cos(az); cy = 4 * cos(el) * sin(az); cz = 4 * sin(el)
    # z: towards the origin; x: z cross world up (0, 0, 1); y: z cross x.
    z1 = -cx / 4; z2 = -cy / 4; z3 = -cz / 4
    x1 = z2; x2 = -z1; x3 = 0; l = sqrt(x1 * x1 + x2 * x2); x1 /= l; x2 /= l
    y1 = z2 * x3 - z3 * x2; y2 = z3 * x1 - z1 * x3; y3 = z1 * x2 - z2 * x1
    tr = x1 + y2 + z3
    if (tr > 0) {
      s = 2 * sqrt(tr + 1); qw = s / 4; qx = (y3 - z2) / s; qy = (z1 - x3) / s; qz = (x2 - y1) / s
    } else if (x1 > y2 && x1 > z3) {
      s = 2 * sqrt(1 + x1 - y2 - z3); qw = (y3 - z2) / s; qx = s / 4; qy = (x2 + y1) / s; qz = (x3 + z1) / s
    } else if (y2 > z3) {
      s = 2 * sqrt(1 + y2 - x1 - z3); qw = (z1 - x3) / s; qx = (x2 + y1) / s; qy = s / 4; qz = (y3 + z2) / s
    } else {
      s = 2 * sqrt(1 + z3 - x1 - y2); qw = (x2 - y1) / s; qx = (x3 + z1) / s; qy = (y3 + z2) / s; qz = s / 4
    }
    tx = -(x1 * cx + x2 * cy + x3 * cz); ty = -(y1 * cx + y2 * cy + y3 * cz); tz = -(z1 * cx + z2 * cy + z3 * cz)
    printf "%d %.17g %.17g %.17g %.17g %.17g %.17g %.17g %d images/view_%02d.jpg\n\n", \
      k + 1, qw, qx, qy, qz, tx, ty, tz, 1 + k % 2, k
  }
}' > "$scene/sparse/0/images.txt"

# --- One local run: the maps to compare with ------------------------------

(cd "$scene" && "$build/facetrix-render" --format npy --out-dir "$tmp/local" mesh.ply sparse/0) ||
  fail "the local facetrix-render run failed"
mapfile -t names < <(cd "$tmp/local" && ls)
[ ${#names[@]} -eq 10 ] || fail "the local run wrote ${#names[@]} maps, not one for each of the 10 images"
# Non-zero IDs in every map (the mesh is in every view), past the .npy header
# (10 bytes and the header length at bytes 8-9, little-endian).
for name in "${names[@]}"; do
  header=$(od -An -tu2 -j8 -N2 "$tmp/local/$name" | tr -d ' ')
  [ -n "$(tail -c +$((11 + header)) "$tmp/local/$name" | tr -d '\0' | head -c 1)" ] ||
    fail "the local map $name shows no mesh"
done

# --- The cluster ------------------------------------------------------------

mkdir -p "$tmp/etc" "$tmp/key" "$tmp/munge" "$tmp/log" "$tmp/run" "$tmp/state" "$tmp/spool"
# munged wants its socket's folder (and those above it) open to all to
# pass through, and its key readable by it alone.
chmod 755 "$tmp" "$tmp/munge"
chmod 700 "$tmp/key"

# A TCP port on which nothing listens here.
free_port() {
  local port i
  for ((i = 0; i < 100; i++)); do
    port=$((20000 + RANDOM % 40000))
    [ "$port" != "${1:-}" ] || continue
    (exec 3<> "/dev/tcp/127.0.0.1/$port") 2> /dev/null || {
      echo "$port"
      return 0
    }
  done
  return 1
}
ctld_port=$(free_port) || fail "no free TCP port found"
slurmd_port=$(free_port "$ctld_port") || fail "no free TCP port found"

host=$(hostname -s)
# This machine's processors and memory as slurmd sees them. The script asks
# for 8 CPUs a task: on a machine with fewer the node is declared with 8 and
# slurmd is told to take the configured figures over the ones it finds.
hardware=$(slurmd -C | head -n 1) || skip "slurmd -C cannot read this machine's hardware"
cpus=$(sed -n 's/.* CPUs=\([0-9]*\).*/\1/p' <<< "$hardware")
memory=$(sed -n 's/.* RealMemory=\([0-9]*\).*/\1/p' <<< "$hardware")
[ -n "$cpus" ] && [ -n "$memory" ] || skip "slurmd -C gave no CPUs and RealMemory: $hardware"
overrides=''
if [ "$cpus" -lt 8 ]; then
  echo "slurm test: $cpus processors here; the node is declared with 8 (SlurmdParameters=config_overrides)"
  cpus=8
  overrides='SlurmdParameters=config_overrides'
fi

# The whole cluster on the loopback address, its files under $tmp; no
# accounting, no cgroups (proctrack/linuxproc, task/none), CPUs as the
# consumable so that tasks share the node.
cat > "$conf" << EOF
ClusterName=facetrixtest
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$tmp/munge/munge.socket
StateSaveLocation=$tmp/state
SlurmdSpoolDir=$tmp/spool
SlurmctldPidFile=$tmp/run/slurmctld.pid
SlurmdPidFile=$tmp/run/slurmd.pid
SlurmctldLogFile=$tmp/log/slurmctld.log
SlurmdLogFile=$tmp/log/slurmd.log
SlurmctldDebug=info
SlurmdDebug=info
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
MpiDefault=none
ReturnToService=2
MailProg=/bin/true
$overrides
NodeName=$host NodeAddr=127.0.0.1 NodeHostname=$host CPUs=$cpus RealMemory=$memory State=UNKNOWN
PartitionName=test Nodes=$host Default=YES MaxTime=INFINITE State=UP
EOF
export SLURM_CONF=$conf

# The last line of a log, for a message.
last_line() {
  tail -n 1 "$1" 2> /dev/null | tr -d '\r' || true
}

mungekey --create --keyfile="$tmp/key/munge.key" > /dev/null 2>&1 ||
  dd if=/dev/urandom of="$tmp/key/munge.key" bs=1024 count=1 status=none
chmod 400 "$tmp/key/munge.key"
munged --foreground --socket="$tmp/munge/munge.socket" --key-file="$tmp/key/munge.key" \
  --pid-file="$tmp/munge/munged.pid" --log-file="$tmp/log/munged.log" --seed-file="$tmp/munge/munged.seed" \
  > "$tmp/log/munged.out" 2>&1 &
munged_pid=$!
for ((i = 0; ; i++)); do
  munge -n -S "$tmp/munge/munge.socket" 2> /dev/null | unmunge -S "$tmp/munge/munge.socket" > /dev/null 2>&1 && break
  kill -0 "$munged_pid" 2> /dev/null || skip "munged did not start: $(last_line "$tmp/log/munged.out")"
  [ $i -lt $((munge_timeout * 5)) ] || skip "munged gave no credential within $munge_timeout s"
  sleep 0.2
done

# Started in the foreground (-D) behind &, so that $! is the daemon itself;
# FACETRIX_SLURM_TEST marks what slurmd starts (see job_pids).
FACETRIX_SLURM_TEST=$tmp slurmctld -D -f "$conf" > "$tmp/log/slurmctld.out" 2>&1 &
slurmctld_pid=$!
FACETRIX_SLURM_TEST=$tmp slurmd -D -f "$conf" -N "$host" > "$tmp/log/slurmd.out" 2>&1 &
slurmd_pid=$!
for ((i = 0; ; i++)); do
  state=$(timeout 5 sinfo -h -N -n "$host" -o %T 2> /dev/null || true)
  [ "$state" = idle ] && break
  kill -0 "$slurmctld_pid" 2> /dev/null || skip "slurmctld did not start: $(last_line "$tmp/log/slurmctld.log")"
  kill -0 "$slurmd_pid" 2> /dev/null || skip "slurmd did not start: $(last_line "$tmp/log/slurmd.log")"
  if [ $i -ge $node_timeout ]; then
    reason=$(timeout 5 sinfo -h -N -n "$host" -o %E 2> /dev/null || true)
    skip "node $host not idle within $node_timeout s (state '$state', reason '$reason'): $(last_line "$tmp/log/slurmd.log")"
  fi
  sleep 1
done

# --- The job array ----------------------------------------------------------

# Submitted from the scene folder, with the build's facetrix-render first on
# PATH (sbatch hands the job this environment). In the background, so that
# a signal to this script is handled at once (wait is interrupted, a
# foreground command is not) and the clean-up ends it.
started=$(date +%s.%N)
status=0
(cd "$scene" && PATH=$build:$PATH exec timeout "$job_timeout" sbatch --wait --parsable "$tmp/job.sh") \
  > "$tmp/sbatch.out" 2> "$tmp/sbatch.err" &
sbatch_pid=$!
wait "$sbatch_pid" || status=$?
sbatch_pid=''
elapsed=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
job_id=$(head -n 1 "$tmp/sbatch.out" | cut -d ';' -f 1)
[ $status -ne 124 ] || fail "the job did not end within $job_timeout s"
[ -n "$job_id" ] || fail "sbatch submitted nothing: $(last_line "$tmp/sbatch.err")"

# Each task's state and exit code, as slurmctld keeps them after the end.
tasks=$(scontrol -o show job "$job_id" 2> /dev/null |
  sed -n 's/.* ArrayTaskId=\([0-9]*\) .* JobState=\([A-Z_]*\) .* ExitCode=\([0-9:]*\) .*/\1 \2 \3/p' | sort -n)
show_logs() {
  local f
  for f in "$scene"/slurm-*.out; do
    [ -s "$f" ] || continue
    echo "--- ${f##*/}" >&2
    tail -n 5 "$f" >&2
  done
}
if [ "$tasks" != $'0 COMPLETED 0:0\n1 COMPLETED 0:0\n2 COMPLETED 0:0\n3 COMPLETED 0:0' ]; then
  show_logs
  fail "job $job_id: the tasks (ID, state, exit code) are $(tr '\n' ',' <<< "$tasks"), not 0-3 COMPLETED 0:0 (sbatch exited $status)"
fi
[ $status -eq 0 ] || fail "sbatch --wait exited $status although every task completed"
for k in 0 1 2 3; do
  [ -e "$scene/slurm-${job_id}_$k.out" ] || fail "task $k wrote no output file slurm-${job_id}_$k.out"
done

# --- The maps ---------------------------------------------------------------

mapfile -t written < <(cd "$scene/maps" && ls)
[ "${written[*]}" = "${names[*]}" ] || fail "the job wrote maps [${written[*]}], the local run [${names[*]}]"
for name in "${names[@]}"; do
  cmp -s "$scene/maps/$name" "$tmp/local/$name" || fail "maps/$name differs from the local run's"
done

echo "slurm test passed: job $job_id on a one-node Slurm ($(sbatch --version)), 4 of 4 tasks completed (sbatch --wait returned after ${elapsed} s), ${#names[@]} maps equal to one local run's"
