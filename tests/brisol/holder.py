"""Another process holding a store open (shared by the brisol tests)."""

import contextlib
import os
import subprocess
import sys

import brisol

# Opens the store argv[1] (argv[2]: 'read' or 'write') until its input closes.
_HOLD = """
import sys, duckdb
con = duckdb.connect(sys.argv[1], read_only=sys.argv[2] == 'read')
print('open', flush=True)
sys.stdin.read()
"""

# What brisol says of a store another process has open (the store, then
# ' (PID n)' or nothing when DuckDB does not name the process).
IN_USE = (
    'brisol store %s is in use by another process%s; close it there first (DuckDB lets one '
    'process write a store while nobody else has it open)'
)


@contextlib.contextmanager
def held_open(path, mode):
    """The store ``path`` open in another process while the block runs,
    read-only (``mode`` 'read') or for writing ('write'); yields that
    process, which ends when its input closes."""
    with subprocess.Popen(
        [sys.executable, '-c', _HOLD, path, mode],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
        env=dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(brisol.__file__))),
    ) as child:
        assert child.stdout.readline() == 'open\n'
        yield child
