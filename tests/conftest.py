"""Shared fixtures of the kernel tests."""

import pytest


@pytest.fixture(scope="session")
def calc():
    """The module's entry point; the tests skip when the extension is not built."""
    module = pytest.importorskip("quorvel._quorvel")
    return module.calculate_phonons
