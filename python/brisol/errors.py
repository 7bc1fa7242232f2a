"""The errors of a store that cannot be opened or written, and the reading
of DuckDB's errors into them: shared by the importer, the private-factor
write and the client's reads (:mod:`brisol.importer` re-exports them)."""

import errno
import os
import re

import duckdb


class StoreError(ValueError, duckdb.IOException):
    """A store that cannot be written: its file or folder cannot be written
    (a read-only file system, no permission), a new store's
    folder does not exist, another process has the store open
    (:class:`StoreInUseError`).  A ValueError, and the DuckDB error that
    opening such a store raises."""

    def __init__(self, *args: object) -> None:
        super().__init__(*args)


class StoreInUseError(StoreError):
    """A store that another process has open: DuckDB lets one process write
    a store while nobody else has it open."""

    def __init__(self, *args: object) -> None:
        super().__init__(*args)


class MarketNotCurrentWarning(UserWarning):
    """The default market could not be extended to the latest trading day
    and is served as it is (the message says why)."""

    def __init__(self, *args: object) -> None:
        super().__init__(*args)


# The texts of the system's errors for a file that cannot be written.
_NOT_WRITABLE = tuple(os.strerror(e) for e in (errno.EROFS, errno.EACCES, errno.EPERM))


def in_use(store_path, exc):
    """The StoreInUseError for ``store_path`` when DuckDB's ``exc`` says that
    another process holds its lock (naming that process when DuckDB does),
    else None."""
    text = str(exc)
    if 'Could not set lock' not in text and 'Conflicting lock' not in text:
        return None
    pid = re.search(r'\(PID ([0-9]+)\)', text)
    return StoreInUseError(
        'brisol store %s is in use by another process%s; close it there first (DuckDB '
        'lets one process write a store while nobody else has it open)'
        % (store_path, ' (PID %s)' % pid.group(1) if pid else '')
    )


def store_error(store_path, exc):
    """The error saying why the store ``store_path`` cannot be written when
    DuckDB raised ``exc`` opening or writing it; None when ``exc`` says
    something else."""
    busy = in_use(store_path, exc)
    if busy is not None:
        return busy
    text = str(exc)
    reason = next((r for r in _NOT_WRITABLE if r in text), None)
    if reason is None:
        return None
    folder = os.path.dirname(os.path.abspath(store_path))
    wal = os.path.basename(store_path) + '.wal'
    if not os.path.lexists(store_path):
        return StoreError(
            'brisol store %s cannot be created: its folder %s cannot be written (%s)'
            % (store_path, folder, reason)
        )
    if wal in text:  # the file DuckDB writes a transaction to before the store
        return StoreError(
            'brisol store %s cannot be written: its folder %s cannot be written (%s), and a '
            'store writes its changes to %s first' % (store_path, folder, reason, wal)
        )
    return StoreError('brisol store %s cannot be written (%s)' % (store_path, reason))
