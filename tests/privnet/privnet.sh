#!/usr/bin/env bash
# A private Tor network on loopback, for the tor-privnet tests.
#
#   tests/privnet/privnet.sh [options] -- COMMAND [ARGS...]
#
# Brings up, inside a network namespace whose only interface is loopback
# (and a PID namespace, so that nothing it starts can outlive it): three
# directory authorities, three relays and one onion service whose port 80
# leads to 127.0.0.1:SERVICE_PORT, all from Debian's tor and tor-gencert
# with the testing-network options. Once the service descriptor has been
# uploaded it writes, in its working folder:
#   onion   the service's onion host name
#   tor     a wrapper that runs Debian's tor with the given arguments plus
#           this network's authorities (give it to the program as its tor)
# and runs COMMAND there with these in the environment:
#   QV_PRIVNET_DIR           the working folder
#   QV_PRIVNET_TOR           the wrapper
#   QV_PRIVNET_ONION         the onion host name
#   QV_PRIVNET_SERVICE_PORT  the local port behind the onion service
# COMMAND's exit status is the script's. Everything is stopped and the
# working folder removed when COMMAND ends, on any signal, and at the time
# limit at the latest (status 124 then).
#
# Options:
#   --time-limit SECONDS   hard limit for the whole run (default 240)
#   --service-port PORT    the local port behind the onion service
#                          (default 18080); COMMAND or --service serves it
#   --service PROGRAM      a program started before the network, with
#                          "--port PORT" appended, that serves that port
#                          (for example the test relay); stopped at the end
#   --obfs4-bridge         also run an unpublished bridge relay behind
#                          Debian's obfs4proxy; its bridge line is written
#                          to "bridge-line" and QV_PRIVNET_BRIDGE
#   --keep                 keep the working folder (its logs) afterwards
#
# Every port is fixed: the namespace is private, so nothing else uses them.
set -euo pipefail

time_limit=240
service_port=18080
service_program=
keep=0
bridge=0
args=("$@")
while [[ $# -gt 0 ]]; do
  case "$1" in
    --time-limit) time_limit=$2; shift 2 ;;
    --service-port) service_port=$2; shift 2 ;;
    --service) service_program=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    --obfs4-bridge) bridge=1; shift ;;
    --) shift; break ;;
    *) echo "privnet: unknown option $1" >&2; exit 2 ;;
  esac
done
if [[ $# -eq 0 ]]; then
  echo "privnet: no command given (… -- COMMAND)" >&2
  exit 2
fi

log() { echo "privnet: $*" >&2; }

# ---- outside: enter the namespaces under the time limit ---------------------
if [[ -z "${QV_PRIVNET_INSIDE:-}" ]]; then
  tools=(tor tor-gencert unshare ip timeout od)
  [[ $bridge -eq 0 ]] || tools+=(obfs4proxy)
  for tool in "${tools[@]}"; do
    command -v "$tool" >/dev/null || { log "$tool is missing (scripts/bootstrap installs it)"; exit 2; }
  done
  ns=(--net --pid --fork --mount-proc --kill-child)
  # Without root, a user namespace of our own grants the others.
  [[ $(id -u) -eq 0 ]] || ns+=(--map-root-user)
  # The working folder is made and removed out here, so that it goes also
  # when the limit cuts the run short.
  dir=$(mktemp -d "${TMPDIR:-/tmp}/qv-privnet-XXXXXX")
  chmod 700 "$dir"
  # At the limit timeout ends unshare, whose death kills the namespace's
  # first process, and with it every process in the namespace.
  status=0
  QV_PRIVNET_INSIDE=1 QV_PRIVNET_WORKDIR=$dir \
    timeout --signal=TERM --kill-after=5 "$time_limit" unshare "${ns[@]}" bash "$0" "${args[@]}" ||
    status=$?
  [[ $status -ne 124 ]] || log "stopped at the time limit of $time_limit s"
  if [[ $keep -eq 1 ]]; then
    log "working folder kept: $dir"
  else
    rm -rf "$dir"
  fi
  exit "$status"
fi

# ---- inside: loopback only ---------------------------------------------------
ip link set lo up
others=$(ip -o link show | awk -F': ' '$2 != "lo" {print $2}')
if [[ -n "$others" ]]; then
  log "refusing to run: interfaces other than loopback: $others"
  exit 2
fi

started=$(date +%s.%N)
elapsed() { awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN {printf "%.1f", b - a}'; }

dir=$QV_PRIVNET_WORKDIR
pids=()
cleanup() {
  local status=$? pid left
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  # A polite stop gets 5 s; whatever is left then ends with this process,
  # the namespace's first, which takes every other process with it.
  for _ in $(seq 50); do
    left=()
    for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && left+=("$pid"); done
    [[ ${#left[@]} -eq 0 ]] && break
    sleep 0.1
  done
  [[ ${#left[@]} -eq 0 ]] || log "not stopped after 5 s, killed: $(ps -o comm= -p "${left[@]}" | tr '\n' ' ')"
  exit "$status"
}
trap cleanup EXIT
# As the namespace's first process, signals without a handler do nothing.
trap 'exit 143' TERM
trap 'exit 130' INT

tor_bin=$(readlink -f "$(command -v tor)")
# Ports: authority i has OR port 7000+i and directory port 7100+i; relay i
# has OR port 7010+i; the onion service's control port is 7200.
auth_lines=()

# The options every node shares.
common() {
  local d=$1 nick=$2
  cat <<EOF
TestingTorNetwork 1
DataDirectory $d
Nickname $nick
Address 127.0.0.1
SocksPort 0
RunAsDaemon 0
ShutdownWaitLength 0
Log notice file $d/notice.log
SafeLogging 0
ContactInfo privnet@test.invalid
AssumeReachable 1
TestingDirAuthVoteExit *
TestingDirAuthVoteHSDir *
TestingDirAuthVoteGuard *
TestingMinExitFlagThreshold 0
V3AuthNIntervalsValid 2
ExitPolicy reject *:*
EOF
}

start_tor() {
  local d=$1
  "$tor_bin" -f "$d/torrc" --defaults-torrc "$d/none" --ignore-missing-torrc >"$d/stdout" 2>&1 &
  pids+=($!)
  echo $! >"$d/pid"
}

# Authorities: a v3 identity and signing key from tor-gencert, then the
# relay identity whose fingerprint names them.
for i in 1 2 3; do
  d=$dir/auth$i
  mkdir -p "$d/keys"
  chmod 700 "$d"
  (cd "$d/keys" && echo "" | tor-gencert --create-identity-key --passphrase-fd 0 -m 12 \
    -a "127.0.0.1:$((7100 + i))" >/dev/null 2>&1)
  "$tor_bin" --list-fingerprint --DataDirectory "$d" --ORPort "$((7000 + i))" \
    -f "$d/none" --defaults-torrc "$d/none" --ignore-missing-torrc --Log "err stderr" >/dev/null
  v3ident=$(awk '/^fingerprint / {print $2}' "$d/keys/authority_certificate")
  fp=$(awk '{print $2}' "$d/fingerprint")
  auth_lines+=("auth$i orport=$((7000 + i)) no-v2 v3ident=$v3ident 127.0.0.1:$((7100 + i)) $fp")
done

dir_authorities() {
  for line in "${auth_lines[@]}"; do echo "DirAuthority $line"; done
}

for i in 1 2 3; do
  d=$dir/auth$i
  {
    common "$d" "auth$i"
    dir_authorities
    cat <<EOF
ORPort $((7000 + i))
DirPort $((7100 + i))
AuthoritativeDirectory 1
V3AuthoritativeDirectory 1
V3AuthVotingInterval 10
V3AuthVoteDelay 2
V3AuthDistDelay 2
TestingV3AuthInitialVotingInterval 10
TestingV3AuthInitialVoteDelay 2
TestingV3AuthInitialDistDelay 2
TestingV3AuthVotingStartOffset 0
EOF
  } >"$d/torrc"
done
for i in 1 2 3; do
  d=$dir/relay$i
  mkdir -p "$d"
  chmod 700 "$d"
  {
    common "$d" "relay$i"
    dir_authorities
    echo "ORPort $((7010 + i))"
  } >"$d/torrc"
done

# The bridge: a relay that publishes nothing and is reached only through
# obfs4 on port 7300.
nodes=("$dir"/auth{1,2,3} "$dir"/relay{1,2,3})
if [[ $bridge -eq 1 ]]; then
  d=$dir/bridge
  mkdir -p "$d"
  chmod 700 "$d"
  {
    common "$d" bridge
    dir_authorities
    cat <<EOF
ORPort 7021
BridgeRelay 1
PublishServerDescriptor 0
ExtORPort auto
ServerTransportPlugin obfs4 exec $(command -v obfs4proxy)
ServerTransportListenAddr obfs4 127.0.0.1:7300
EOF
  } >"$d/torrc"
  nodes+=("$d")
fi

hs=$dir/service
mkdir -p "$hs"
chmod 700 "$hs"
{
  cat <<EOF
TestingTorNetwork 1
DataDirectory $hs
SocksPort 0
RunAsDaemon 0
ShutdownWaitLength 0
Log notice file $hs/notice.log
ControlPort 127.0.0.1:7200
CookieAuthentication 1
HiddenServiceDir $hs/onion
HiddenServicePort 80 127.0.0.1:$service_port
EOF
  dir_authorities
} >"$hs/torrc"

service_pid=
if [[ -n "$service_program" ]]; then
  "$service_program" --port "$service_port" >"$dir/service.out" 2>&1 &
  service_pid=$!
  pids+=("$service_pid")
fi
nodes+=("$hs")
for d in "${nodes[@]}"; do start_tor "$d"; done
log "nodes started after $(elapsed) s"

# The client wrapper: the program's own arguments, then this network.
{
  echo '#!/bin/sh'
  printf 'exec %s "$@" --TestingTorNetwork 1' "$tor_bin"
  for line in "${auth_lines[@]}"; do printf " --DirAuthority '%s'" "$line"; done
  echo
} >"$dir/tor"
chmod 755 "$dir/tor"

# A node that stopped (a refused option, a taken port) ends the run at once,
# with the end of its output.
check_nodes() {
  local d
  for d in "${nodes[@]}"; do
    if ! kill -0 "$(cat "$d/pid" 2>/dev/null || echo 0)" 2>/dev/null; then
      log "node $(basename "$d") stopped:"
      tail -n 5 "$d/stdout" >&2 || true
      exit 1
    fi
  done
  if [[ -n "$service_pid" ]] && ! kill -0 "$service_pid" 2>/dev/null; then
    log "the service stopped:"
    tail -n 5 "$dir/service.out" >&2 || true
    exit 1
  fi
}

# Wait for the service's descriptor to reach the directories: a client that
# asks earlier cannot reach the service.
for _ in $(seq 100); do
  [[ -s "$hs/control_auth_cookie" ]] && break
  sleep 0.1
done
check_nodes
cookie=$(od -An -v -tx1 "$hs/control_auth_cookie" | tr -d ' \n')
exec 3<>/dev/tcp/127.0.0.1/7200
printf 'AUTHENTICATE %s\r\nSETEVENTS HS_DESC\r\n' "$cookie" >&3
uploaded=0
partial=""
while [[ $uploaded -eq 0 ]]; do
  got=0
  line=""
  IFS= read -r -t 1 line <&3 || got=$?
  if [[ $got -ne 0 ]]; then
    # A time-out (status above 128) only means another look at the nodes.
    [[ $got -gt 128 ]] || { log "the service's control connection closed"; exit 1; }
    # It can fall inside a line: the part read so far begins the next read
    # (on a loaded machine "650 HS_DESC ..." came apart as "6" and
    # "50 HS_DESC ...", which read as a refusal).
    partial+=$line
    check_nodes
    continue
  fi
  line=$partial$line
  partial=""
  line=${line%$'\r'}
  case "$line" in
    "650 HS_DESC UPLOADED "*) uploaded=1 ;;
    5*) log "service control port refused: $line"; exit 1 ;;
  esac
done
exec 3>&-
onion=$(cat "$hs/onion/hostname")
echo "$onion" >"$dir/onion"
log "network up, service descriptor uploaded after $(elapsed) s: $onion"

export QV_PRIVNET_DIR=$dir QV_PRIVNET_TOR=$dir/tor QV_PRIVNET_ONION=$onion \
  QV_PRIVNET_SERVICE_PORT=$service_port
if [[ $bridge -eq 1 ]]; then
  # obfs4proxy leaves a template line; the address and fingerprint are ours.
  template=$dir/bridge/pt_state/obfs4_bridgeline.txt
  for _ in $(seq 100); do
    [[ -s "$template" && -s "$dir/bridge/fingerprint" ]] && break
    sleep 0.1
  done
  check_nodes
  cert=$(grep -o 'cert=[^ ]*' "$template")
  fp=$(awk '{print $2}' "$dir/bridge/fingerprint")
  echo "obfs4 127.0.0.1:7300 $fp $cert iat-mode=0" >"$dir/bridge-line"
  QV_PRIVNET_BRIDGE=$(cat "$dir/bridge-line")
  export QV_PRIVNET_BRIDGE
fi
set +e
"$@"
status=$?
set -e
log "command ended with status $status after $(elapsed) s"
exit "$status"
