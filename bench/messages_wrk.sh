#!/usr/bin/env bash
# Requests per second on /v1/messages through the daemon and on the mock
# Messages API directly, with wrk. Usage: bench/messages_wrk.sh BUILD_DIR
# [SECONDS] [CONNECTIONS]. The build needs -DWM_BUILD_BENCH=ON.
set -euo pipefail
build=${1:?build dir}
secs=${2:-10}
conns=${3:-16}
here=$(cd "$(dirname "$0")" && pwd)
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY
out=$(mktemp)
"$build/bench/bench_messages" --serve >"$out" &
pid=$!
trap 'kill $pid 2>/dev/null; rm -f "$out"' EXIT
for _ in $(seq 100); do grep -q daemon= "$out" && break; sleep 0.05; done
read -r daemon mock < <(sed -E 's/daemon=([0-9]+) mock=([0-9]+)/\1 \2/' "$out")
for target in "mock direct:$mock" "via daemon:$daemon"; do
  echo "== ${target%%:*}"
  wrk -t2 -c"$conns" -d"${secs}s" --latency -s "$here/post_messages.lua" \
    "http://127.0.0.1:${target##*:}/v1/messages" | grep -E 'Requests/sec|50%|90%|99%|Non-2xx|Socket errors'
done
