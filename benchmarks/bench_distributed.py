"""Throughput of phonons on a Dask LocalCluster against one process, and the cost per chunk.

Prints, measured side by side in one run on this machine:

1. q-points per second for frequencies in one process (all the cores given
   to the workers, as ``threads``), and on a LocalCluster of worker processes
   for several chunk sizes (results gathered to the client);
2. the same for the density of states on a mesh (``dos_dask`` against the
   in-memory ``dos`` functions), where only the sums travel;
3. the overhead of one chunk: the wall time per chunk of one q-point each,
   in worker-seconds (time × workers / chunks), so that a chunk of c
   q-points costs roughly ``overhead + c / rate`` worker-seconds.

Run: python benchmarks/bench_distributed.py [--model NaCl|Si] [--workers 2] [--quick]
"""

from __future__ import annotations

import argparse
import logging
import os
import time
import warnings

import numpy as np
from dask.distributed import Client, LocalCluster

import quorvel
from quorvel import dos
from quorvel.distributed import dos_dask, phonons_dask


def best_of(fn, repeat: int) -> float:
    """Shortest wall time of ``repeat`` calls of ``fn``, seconds."""
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--model", default="NaCl", choices=["NaCl", "Si"])
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--quick", action="store_true", help="fewer q-points and repeats")
    args = parser.parse_args()

    # the NumPy q-points travel inside the graph (24 MB for 10^6): Dask warns about it
    warnings.filterwarnings("ignore", message="Sending large graph")
    cores = len(os.sched_getaffinity(0))
    per_worker = max(1, cores // args.workers)
    threads = per_worker * args.workers
    n_q = 200_000 if args.quick else 1_000_000
    repeat = 1 if args.quick else 3
    model = quorvel.load(quorvel.example_path(args.model))
    qpts = np.random.default_rng(0).uniform(-0.5, 0.5, (n_q, 3))

    print(f"{args.model}: {3 * model.crystal.n_atoms} modes; {cores} cores here; "
          f"{n_q} random q-points, frequencies only; best of {repeat}")
    t_one = best_of(lambda: model.phonons(qpts, eigenvectors=False, threads=threads), repeat)
    t_one1 = best_of(lambda: model.phonons(qpts[: n_q // 50], eigenvectors=False, threads=1),
                     repeat) * 50

    def start(n_workers: int, n_threads: int) -> tuple[LocalCluster, Client]:
        t = time.perf_counter()
        cluster = LocalCluster(n_workers=n_workers, threads_per_worker=n_threads,
                               processes=True, dashboard_address=":0",
                               silence_logs=logging.CRITICAL)
        client = Client(cluster)
        client.wait_for_workers(n_workers)
        print(f"LocalCluster of {n_workers} workers x {n_threads} threads started in "
              f"{time.perf_counter() - t:.1f} s")
        phonons_dask(model, qpts[:10], chunk_size=5).frequencies.compute()  # warm up
        return cluster, client

    print(f"\n{'run':44s} {'time (s)':>9s} {'q-points/s':>11s} {'vs one process':>15s}")

    def row(label: str, seconds: float, n: int = n_q) -> None:
        print(f"{label:44s} {seconds:9.3f} {n / seconds:11.3g} {t_one / seconds:14.2f}x")

    row("one process, 1 thread (from 1/50 of them)", t_one1)
    row(f"one process, {threads} threads", t_one)
    if not args.quick and per_worker > 1:  # one worker per core, for comparison
        cluster, client = start(threads, 1)
        res = phonons_dask(model, qpts, chunk_size=20_000)
        row(f"{threads} x 1 cluster, chunks of 20000", best_of(res.frequencies.compute, repeat))
        client.close()
        cluster.close()
    cluster, client = start(args.workers, per_worker)
    layout = f"{args.workers} x {per_worker} cluster"
    for chunk in (2_000, 20_000, 100_000):
        if chunk > n_q // args.workers:
            continue
        res = phonons_dask(model, qpts, chunk_size=chunk)
        row(f"{layout}, chunks of {chunk}", best_of(res.frequencies.compute, repeat))
    # a mesh generated on the workers and reduced there: nothing large travels
    side = round(n_q ** (1 / 3))
    res = phonons_dask(model, mesh=(side, side, side), chunk_size=20_000)
    row(f"{layout}, {side}^3 mesh, max only",
        best_of(res.frequencies.max(axis=0).compute, repeat), side**3)

    print("\ndensity of states, 0.1 THz Gaussians, 1000 bins, q/-q pairing; per mesh point")
    mesh = (side, side, side)

    def in_memory() -> None:
        q, w = dos.monkhorst_pack(mesh)
        f = model.phonons(q, eigenvectors=False, threads=threads).frequencies
        dos.gaussian_dos(f, dos.frequency_bins(f, 0.1, 1000), 0.1, w)

    t_dos_one = best_of(in_memory, repeat)
    t_dos = best_of(lambda: dos_dask(model, mesh, fmin=-0.5, fmax=9.0 if args.model == "NaCl"
                                     else 17.0, client=client), repeat)
    t_dos_auto = best_of(lambda: dos_dask(model, mesh, client=client), repeat)
    n_mesh = side**3
    print(f"{'one process, in memory (range from the modes)':50s} {t_dos_one:7.3f} s "
          f"{n_mesh / t_dos_one:10.3g} /s")
    print(f"{'cluster, range given':50s} {t_dos:7.3f} s {n_mesh / t_dos:10.3g} /s "
          f"{t_dos_one / t_dos:6.2f}x")
    print(f"{'cluster, range found first (two passes)':50s} {t_dos_auto:7.3f} s "
          f"{n_mesh / t_dos_auto:10.3g} /s {t_dos_one / t_dos_auto:6.2f}x")

    print("\noverhead per chunk (chunks of 1 q-point)")
    for n_chunks in (400, 2000) if not args.quick else (400,):
        res = phonons_dask(model, qpts[:n_chunks], chunk_size=1)
        seconds = best_of(res.frequencies.compute, repeat)
        print(f"  {n_chunks:5d} chunks: {seconds:6.3f} s wall, "
              f"{1e3 * seconds / n_chunks:6.2f} ms per chunk, "
              f"{1e3 * seconds * args.workers / n_chunks:6.2f} worker-ms per chunk")
    one = qpts[:1]
    t_call = best_of(lambda: [model.phonons(one, eigenvectors=False, threads=1)
                              for _ in range(100)], repeat) / 100
    print(f"  of which one call of phonons() on 1 q-point in this process: "
          f"{1e3 * t_call:.2f} ms")
    client.close()
    cluster.close()


if __name__ == "__main__":
    main()
