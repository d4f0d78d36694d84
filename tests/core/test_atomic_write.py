"""Outputs are written whole or not at all: an error, a full disk or Ctrl-C midway
leaves the old file byte for byte and no temporary file beside it."""

from __future__ import annotations

import errno
import os
import stat
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

from quorvel import cli
from quorvel.core.atomic_write import atomic_write
from quorvel.core.errors import WriteError
from quorvel.properties import writers as output

OLD = b"old content\n" * 10


def _dos_arrays(n: int = 50) -> dict:
    edges = np.linspace(0.0, 10.0, n + 1)
    return output.dos_arrays(edges, np.sin(edges[1:]) ** 2, "THz")


def _raise_after_writing(exc):
    """A JSON writer that writes part of the document, then fails with ``exc``."""
    def write(fh, kind, arrays, block):
        fh.write("{" + "1" * 5000)
        raise exc
    return write


FAILURES = [KeyboardInterrupt(), OSError(errno.ENOSPC, os.strerror(errno.ENOSPC)),
            RuntimeError("a bug in the writer")]


@pytest.mark.parametrize("exc", FAILURES, ids=["sigint", "enospc", "bug"])
@pytest.mark.parametrize("existed", [True, False], ids=["existing", "new"])
def test_failed_write_keeps_the_old_file_and_leaves_nothing(exc, existed, tmp_path,
                                                             monkeypatch):
    target = tmp_path / "keep.json"
    if existed:
        target.write_bytes(OLD)
    monkeypatch.setattr(output, "_write_json", _raise_after_writing(exc))
    expected = WriteError if isinstance(exc, OSError) else type(exc)
    with pytest.raises(expected) as info:
        output.write_table(target, "dos", _dos_arrays())
    if isinstance(exc, OSError):
        assert info.value.errno == errno.ENOSPC
        assert str(info.value) == f"cannot write {str(target)!r}: No space left on device"
    assert sorted(p.name for p in tmp_path.iterdir()) == (["keep.json"] if existed else [])
    if existed:
        assert target.read_bytes() == OLD


def _part_then_enospc(fh, *args, **kwargs):
    fh.write(b"PK\x03\x04" + b"\0" * 4096)
    raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))


@pytest.mark.parametrize("suffix", [".npz", ".png"])
def test_binary_and_plot_writes_fail_cleanly(suffix, tmp_path, monkeypatch):
    """np.savez and savefig write through the helper too."""
    target = tmp_path / f"keep{suffix}"
    target.write_bytes(OLD)
    with pytest.raises(WriteError, match="No space left on device"):
        if suffix == ".npz":
            monkeypatch.setattr(output.np, "savez", _part_then_enospc)
            output.write_table(target, "dos", _dos_arrays())
        else:
            figure = pytest.importorskip("matplotlib.figure")
            monkeypatch.setattr(figure.Figure, "savefig",
                                lambda self, fh, **kw: _part_then_enospc(fh))
            output.plot_dos(target, _dos_arrays())
    assert target.read_bytes() == OLD
    assert [p.name for p in tmp_path.iterdir()] == [target.name]


def test_success_replaces_the_file_and_keeps_modes(tmp_path):
    old_mask = os.umask(0o027)
    try:
        new = tmp_path / "new.csv"
        output.write_table(new, "dos", _dos_arrays())
        assert stat.S_IMODE(new.stat().st_mode) == 0o640  # as open() would, not mkstemp's 0600
        existing = tmp_path / "old.csv"
        existing.write_bytes(OLD)
        existing.chmod(0o604)
        output.write_table(existing, "dos", _dos_arrays())
        assert stat.S_IMODE(existing.stat().st_mode) == 0o604
        assert existing.read_bytes() == new.read_bytes()
        link = tmp_path / "link.csv"
        link.symlink_to(existing.name)
        output.write_table(link, "dos", _dos_arrays(7))
        assert link.is_symlink() and len(existing.read_text().splitlines()) == 8
    finally:
        os.umask(old_mask)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["link.csv", "new.csv", "old.csv"]
    table = np.loadtxt(new, delimiter=",", skiprows=1)
    np.testing.assert_array_equal(table[:, 1], _dos_arrays()["dos"])


def test_fifo_and_devices_are_written_directly(tmp_path):
    with atomic_write("/dev/null") as fh:
        fh.write("gone")
    assert os.path.exists("/dev/null") and stat.S_ISCHR(os.stat("/dev/null").st_mode)
    res = subprocess.run(  # /dev/stdout, a link to a pipe here
        [sys.executable, "-c", "from quorvel.core.atomic_write import atomic_write\n"
         "with atomic_write('/dev/stdout') as fh: fh.write('through')"],
        capture_output=True, text=True, timeout=60)
    assert (res.returncode, res.stdout) == (0, "through"), res.stderr
    fifo = tmp_path / "pipe.csv"
    os.mkfifo(fifo)
    got = []
    reader = threading.Thread(target=lambda: got.append(fifo.read_bytes()))
    reader.start()
    output.write_table(fifo, "dos", _dos_arrays())
    reader.join(10)
    assert got and got[0].startswith(b"frequency_THz,dos_per_THz\r\n")
    assert stat.S_ISFIFO(fifo.stat().st_mode)
    assert [p.name for p in tmp_path.iterdir()] == ["pipe.csv"]


def test_read_only_file_is_refused_and_kept(tmp_path):
    if os.geteuid() == 0:
        pytest.skip("root writes any file")
    target = tmp_path / "ro.csv"
    target.write_bytes(OLD)
    target.chmod(0o444)
    with pytest.raises(WriteError, match="cannot write .*ro.csv.*Permission denied"):
        output.write_table(target, "dos", _dos_arrays())
    assert target.read_bytes() == OLD


def test_cli_write_error_names_the_file(tmp_path, monkeypatch, capsys):
    target = tmp_path / "keep.csv"
    target.write_bytes(OLD)
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(output, "_csv_rows", lambda *a: (_ for _ in ()).throw(
        OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))))
    code = cli.main(["qpoints", "--q", "0 0 0", "-o", "keep.csv", "--quiet"])
    err = capsys.readouterr().err
    assert code == 1
    message = "quorvel: error: cannot write 'keep.csv': No space left on device"
    assert err.splitlines()[-1] == message
    assert target.read_bytes() == OLD and os.listdir(tmp_path) == ["keep.csv"]


FULL_DISK = textwrap.dedent("""
    import resource, signal, sys
    from quorvel import cli
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # write() then fails with EFBIG
    resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))
    sys.exit(cli.main(sys.argv[1:]))
""")


@pytest.mark.parametrize("name", ["keep.csv", "keep.json", "keep.npz"])
def test_a_real_file_size_limit_keeps_the_old_file(name, tmp_path):
    """A file-size limit stands in for a full disk: the kernel refuses the write."""
    target = tmp_path / name
    target.write_bytes(OLD)
    qfile = tmp_path / "q.txt"
    qfile.write_text("".join(f"{i / 400} 0.1 0.2\n" for i in range(400)))
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    res = subprocess.run(
        [sys.executable, "-c", FULL_DISK, "qpoints", "--qfile", "q.txt", "--eigenvectors",
         "--quiet", "-o", name], cwd=tmp_path, capture_output=True, text=True, env=env,
        timeout=300)
    assert res.returncode == 1, res.stderr
    assert res.stderr.splitlines()[-1] == f"quorvel: error: cannot write {name!r}: File too large"
    assert target.read_bytes() == OLD
    assert sorted(os.listdir(tmp_path)) == sorted([name, "q.txt"])


def test_a_real_sigint_while_the_table_is_written(tmp_path):
    """Ctrl-C once the temporary file holds part of the table: exit 130, old file kept."""
    import glob
    import signal
    import time

    target = tmp_path / "keep.csv"
    target.write_bytes(OLD)
    rng = np.random.default_rng(0)
    np.savetxt(tmp_path / "q.txt", rng.random((20000, 3)))
    p = subprocess.Popen(
        # Ctrl-C as on a terminal, even if the test runner's process ignores SIGINT
        [sys.executable, "-c", "import signal, sys; from quorvel.cli import main; "
         "signal.signal(signal.SIGINT, signal.default_int_handler); sys.exit(main())",
         "qpoints", "--qfile", "q.txt", "--eigenvectors", "--quiet", "-o", "keep.csv"],
        cwd=tmp_path, stderr=subprocess.PIPE, text=True)
    written, deadline = 0, time.monotonic() + 120
    while written < 200_000 and p.poll() is None and time.monotonic() < deadline:
        for part in glob.glob(str(tmp_path / ".keep.csv.*.part")):
            try:
                written = os.path.getsize(part)
            except FileNotFoundError:
                pass
        time.sleep(0.005)
    assert p.poll() is None, "the run ended before the write could be interrupted"
    p.send_signal(signal.SIGINT)
    err = p.communicate(timeout=120)[1]
    assert p.returncode == 130 and err.splitlines()[-1] == "quorvel: interrupted"
    assert target.read_bytes() == OLD
    assert sorted(os.listdir(tmp_path)) == ["keep.csv", "q.txt"]
