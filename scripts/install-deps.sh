#!/usr/bin/env bash
# The one list of Debian packages pellar needs to build, test and benchmark.
# Idempotent: packages already present are skipped; apt-get update runs at most once.
set -euo pipefail

build=(build-essential cmake ninja-build pkg-config
       libboost1.81-all-dev libboost-json1.81-dev libboost-url1.81-dev
       libssl-dev libsodium-dev libc-ares-dev
       liblwip-dev libb2-dev libnghttp2-dev
       googletest libgtest-dev libgmock-dev libbenchmark-dev)
test=(curl openssl wireguard-tools iproute2 procps psmisc
      haproxy dnsmasq-base bind9-dnsutils socat python3
      wireguard-go nghttp2-client pebble python3-aiosmtpd python3-dkim python3-nacl swaks
      python3-websockets chromium)
bench=(iperf3 nginx-light libnginx-mod-stream wrk caddy)

want=("${build[@]}" "${test[@]}")
[ "${1:-}" = "--bench" ] && want+=("${bench[@]}")

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
# Packages with services (nginx, haproxy) must not start them on install.
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' | $sudo tee /usr/sbin/policy-rc.d >/dev/null
  $sudo chmod +x /usr/sbin/policy-rc.d
  trap '$sudo rm -f /usr/sbin/policy-rc.d' EXIT
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
