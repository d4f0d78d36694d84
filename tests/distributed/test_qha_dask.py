"""Quasi-harmonic properties with one Dask task per volume equal the local ones."""

from __future__ import annotations

import logging

import numpy as np
import pytest

pytest.importorskip("dask.distributed")

from dask.distributed import Client, LocalCluster  # noqa: E402
from qha_models import case_models  # noqa: E402

import quorvel  # noqa: E402
from quorvel.distributed import qha_dask  # noqa: E402


def test_per_volume_tasks_give_the_local_numbers():
    models, energies = case_models("si")
    t = np.arange(0.0, 601.0, 20.0)
    local = quorvel.qha(models, energies, mesh=(6, 6, 6), temperatures=t, pressure=0.5)
    with LocalCluster(n_workers=2, processes=True, threads_per_worker=2, dashboard_address=":0",
                      silence_logs=logging.ERROR) as cluster, Client(cluster) as client:
        remote = qha_dask(models, energies, mesh=(6, 6, 6), temperatures=t, pressure=0.5,
                          client=client)
    for key, value in local.arrays().items():
        np.testing.assert_array_equal(remote.arrays()[key], value, err_msg=key)
    with pytest.raises(TypeError, match="unexpected keyword"):
        qha_dask(models, energies, mesh=(2, 2, 2), threads=2)
