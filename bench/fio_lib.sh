# Shared by the *_vs_fio.sh benchmarks: source it after setting $dir.
command -v fio >/dev/null || { echo "fio is missing: bash scripts/install-deps.sh"; exit 1; }

# run_fio LABEL BS DIRECT SIZE FIO-OPTION...: one sequential writer, one write at a time,
# in $dir; prints fio's write summary line.
run_fio() {
  local label=$1 bs=$2 direct=$3 size=$4
  shift 4
  printf 'fio %s bs=%-4s direct=%s  ' "$label" "$bs" "$direct"
  fio --name=kolm-bench --directory="$dir" --rw=write --bs="$bs" --size="$size" \
      --ioengine=psync --iodepth=1 --direct="$direct" --runtime=5 --time_based --unlink=1 "$@" \
    | grep -E '^ +write:' | sed 's/^ *//'
}

# fio_json FIO-OPTION...: one job, one request at a time, 5 s in $dir; fio's JSON report.
fio_json() {
  fio --name=kolm-bench --directory="$dir" --ioengine=psync --iodepth=1 --runtime=5 \
      --time_based --unlink=1 --output-format=json "$@"
}
