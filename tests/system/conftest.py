"""Fixtures of the system tests; the machinery is in harness.py.

`sandbox` gives a test a started harness.sandbox of its own and closes it
afterwards, whatever the outcome; `make_sandbox` gives a test that needs more
than one a factory whose sandboxes are closed the same way.
"""

import pytest

import harness


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "sanitized: run once more by scripts/check against the sanitized daemon")


@pytest.fixture
def sandbox(request):
    with harness.sandbox(request.node.name) as sb:
        yield sb


@pytest.fixture
def sb(sandbox):
    """`sandbox`, by the short name most tests use."""
    return sandbox


@pytest.fixture
def make_sandbox(request):
    made = []

    def make():
        sb = harness.sandbox(f"{request.node.name}-{len(made)}")
        made.append(sb)
        return sb.__enter__()

    yield make
    for sb in reversed(made):
        sb.close()
