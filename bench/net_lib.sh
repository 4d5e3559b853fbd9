# Shared by the network benchmarks (p9_vs_diod.sh, p9_proxy.sh,
# relay_vs_socat.sh): listener checks, free ports and ratios.

tcp_listening() {  # port
  local hex
  hex=$(printf '%04X' "$1")
  awk -v h=":$hex" '$4 == "0A" && substr($2, length($2) - 4) == h { found = 1 } END { exit !found }' \
    /proc/net/tcp /proc/net/tcp6
}

# A TCP port nobody listens on.
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 30000))
    tcp_listening "$p" || { echo "$p"; return; }
  done
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2fx", a / b; else print "-" }'; }
