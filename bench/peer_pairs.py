# The table of the KOLM / RocksDB pairs that llog_vs_fio.sh and physical_log_vs_fio.sh print:
# per committer count the medians of both rates, the median ratio with its lowest and highest,
# the aim, and both sides' syncs per commit.
import statistics

AIMS = {1: 2, 4: 1.5, 16: 2, 64: 2}


def print_pairs(pairs, record, program):
    """pairs: {fibers: [(kolm_row, rocksdb_row), ...]}, rows as Google Benchmark CSV dicts."""
    if not pairs:
        print(f"no RocksDB rows ({program} was built without RocksDB)")
        return
    med = statistics.median
    print(f"beside RocksDB: synced puts of {record} records from as many threads, each run right "
          f"after a figure; medians of {max(len(p) for p in pairs.values())} pairs")
    print(f"{'fibers':>6} {'commits/s':>10} {'RocksDB/s':>10} {'ratio':>6} {'low-high':>11} "
          f"{'aim':>5} {'syncs/commit':>13} {'RocksDB syncs/put':>18}")
    for fibers in sorted(pairs):
        ps = pairs[fibers]
        ratios = [float(a["items_per_second"]) / float(b["items_per_second"]) for a, b in ps]
        print(f"{fibers:>6} {med(float(a['items_per_second']) for a, _ in ps):>10.0f} "
              f"{med(float(b['items_per_second']) for _, b in ps):>10.0f} {med(ratios):>6.2f} "
              f"{min(ratios):>5.2f}-{max(ratios):<5.2f} {AIMS.get(fibers, 0):>5} "
              f"{med(float(a['syncsPerCommit']) for a, _ in ps):>13.3f} "
              f"{med(float(b['syncsPerCommit']) for _, b in ps):>18.3f}")
