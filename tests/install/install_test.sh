#!/usr/bin/env bash
# `cmake --install` into a fresh prefix gives a working installation: the tool in bin/, every
# edition tree under lib/vevovurerera/editions/ as the build lays it out, the man page, the
# bash completion and the client package. The example client of examples/client is built
# against the prefix with find_package; then the installed Kestrel host serves it, from where
# it lies, configuration from the installed tool's reference back end, and the client keeps
# its configuration across a restart of the host.
#
# Usage: install_test.sh BUILD_DIR SOURCE_DIR WORK_DIR CXX GENERATOR [SANITIZE_FLAGS]
set -uo pipefail

build_dir="$1" source_dir="$2" work="$3" cxx="$4" generator="$5" sanitize="${6:-}"

fail() {
  echo "install_test: $*" >&2
  for file in "$work"/*.out "$work"/*.err; do
    [ -s "$file" ] && { echo "-- $file:" >&2; tail -n 20 "$file" >&2; }
  done
  exit 1
}

rm -rf "$work"
mkdir -p "$work"
prefix="$work/prefix"
cmake --install "$build_dir" --prefix "$prefix" >"$work/install.out" 2>&1 ||
  fail "cmake --install failed"

tree="$prefix/lib/vevovurerera/editions/kestrel"
for file in bin/vevovurerera lib/vevovurerera/editions/kestrel/KestrelDesk \
  lib/vevovurerera/editions/kestrel/VevovuRerera/VevovuRerera.so \
  lib/vevovurerera/editions/kestrel/RavArovud.so lib/vevovurerera/editions/kestrel/RavArovud.so.p7s \
  share/man/man1/vevovurerera.1 share/bash-completion/completions/vevovurerera \
  include/vevovurerera/client.h; do
  [ -e "$prefix/$file" ] || fail "the installation lacks $file"
done
[ -x "$prefix/bin/vevovurerera" ] && [ -x "$tree/KestrelDesk" ] || fail "the programs are not executable"
[ ! -e "$prefix/bin/vevovurerera-host" ] || fail "a host on its own in bin/ cannot find its service"
# Every edition of the build, exactly as the build laid it out.
diff -r "$build_dir/editions" "$prefix/lib/vevovurerera/editions" >/dev/null ||
  fail "the installed edition trees differ from the build's"
man -l "$prefix/share/man/man1/vevovurerera.1" 2>/dev/null | grep -q 'vevovurerera - inspect' ||
  fail "the installed man page does not render"

# The example client, built against the prefix only.
cmake -S "$source_dir/examples/client" -B "$work/newsbar" -G "$generator" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$prefix" "-DCMAKE_CXX_FLAGS=$sanitize" \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >"$work/newsbar-configure.out" 2>&1 ||
  fail "configuring examples/client against the prefix failed"
cmake --build "$work/newsbar" >"$work/newsbar-build.out" 2>&1 || fail "building examples/client failed"

# A sandbox of its own; the runtime folder short enough for socket addresses.
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
export VEVOVURERERA_MACHINE_DIR="$work/machine"
XDG_RUNTIME_DIR="$(mktemp -d)" || fail "mktemp"
export XDG_RUNTIME_DIR
chmod 700 "$XDG_RUNTIME_DIR"
mkdir -p "$XDG_CONFIG_HOME/Kestrel/VevovuRerera" "$XDG_DATA_HOME" "$VEVOVURERERA_MACHINE_DIR"
tool="$prefix/bin/vevovurerera"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  rm -rf "$XDG_RUNTIME_DIR"
}
trap cleanup EXIT

backend="$work/backend"
mkdir -p "$backend/entries"
echo '{"inst_news":1,"t":1,"t2":10}' >"$backend/mod_list.js"
echo '{"headline":"installed"}' >"$backend/entries/inst_news.json"
"$tool" backend serve "$backend" --port 0 >"$work/backend.out" 2>"$work/backend.err" &
pids+=($!)
for _ in $(seq 100); do
  grep -q '^listening on ' "$work/backend.out" && break
  sleep 0.1
done
address="$(sed -n 's/^listening on //p' "$work/backend.out")"
[ -n "$address" ] || fail "the installed back end did not listen"
"$tool" reg oem-set kestrel vevovurerera_ver "$address" || fail "reg oem-set"
"$tool" reg oem-set kestrel vevovurerera_detail "$address" || fail "reg oem-set"
# The client is known from a last run, so the first download waits for it only.
printf '[VevovuRereraIDS]\ninst_news=1\n' >"$XDG_CONFIG_HOME/Kestrel/VevovuRerera/regclient.dat"

start_host() {
  "$tree/KestrelDesk" --run >>"$work/host.out" 2>>"$work/host.err" &
  host_pid=$!
  pids+=("$host_pid")
  for _ in $(seq 300); do
    "$tool" status --edition kestrel >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  fail "the installed host's service did not start"
}
stop_host() {
  "$tool" quit --edition kestrel >/dev/null || fail "quit --edition kestrel"
  wait "$host_pid" || fail "the installed host ended with $?"
}
pushes() { grep -c '^configuration event' "$work/newsbar.out" 2>/dev/null; }
wait_for_pushes() {
  for _ in $(seq 600); do
    [ "$(pushes)" -ge "$1" ] && return 0
    sleep 0.1
  done
  fail "the client received $(pushes) pushes, not $1"
}

start_host
"$work/newsbar/newsbar" --edition kestrel --stub-id inst --ids inst_news --count 2 \
  >"$work/newsbar.out" 2>"$work/newsbar.err" &
client_pid=$!
pids+=("$client_pid")
wait_for_pushes 1
grep -q '^configuration event 3 for inst_news: {"headline":"installed"}$' "$work/newsbar.out" ||
  fail "the first push is not the downloaded entry"
status="$("$tool" status --edition kestrel)" || fail "status: the service does not run"
grep -qxF "network library: loaded: $tree/RavArovud.so" <<<"$status" ||
  fail "the installed service did not load its signed network library: $status"
[ "$("$tool" get inst_news --edition kestrel)" = '{"headline":"installed"}' ] ||
  fail "get does not print the cached entry"

# A restart of the host: the client stays, registers again, and gets the cached entry.
stop_host
"$tool" status --edition kestrel >/dev/null
[ $? -eq 3 ] || fail "status does not exit 3 once the service has stopped"
start_host
wait_for_pushes 2
wait "$client_pid" || fail "the client ended with $?"
sed -n 2p "$work/newsbar.out" | grep -q '^configuration event 1 for inst_news: {"headline":"installed"}$' ||
  fail "after the restart the client did not get the cached entry"
stop_host
echo "install_test: installed into $prefix and served a client from it"
