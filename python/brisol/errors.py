"""The errors of a store that cannot be opened or written, and the reading
of DuckDB's errors into them: shared by the importer, the private-factor
write and the client's reads (:mod:`brisol.importer` re-exports them)."""

import errno
import os
import re
import sys

import duckdb


class StoreError(ValueError, duckdb.IOException):
    """A store that cannot be written: its file or folder cannot be written
    (a read-only file system, no permission), its disk is full, a new
    store's folder does not exist, another process has the store open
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


class CheckpointDeferredWarning(UserWarning):
    """A write that is committed, but whose move from the store's WAL
    (``STORE.wal``, where DuckDB writes a transaction first) into the store
    file failed (a full disk, say): the store holds
    the write, DuckDB reads it from the WAL on opening the store and moves
    it at a later write."""

    def __init__(self, *args: object) -> None:
        super().__init__(*args)


# The texts of the system's errors for a file that cannot be written, and
# for one that cannot grow (a full disk, a file-size limit).
_NOT_WRITABLE = tuple(os.strerror(e) for e in (errno.EROFS, errno.EACCES, errno.EPERM))
_NO_ROOM = tuple(os.strerror(e) for e in (errno.ENOSPC, errno.EDQUOT, errno.EFBIG))

# What DuckDB says of a database file that it finds damaged: a block whose
# checksum fails, a file shorter than its blocks, a WAL it cannot replay.
_DAMAGED = (
    'Corrupt database file',
    'Could not read enough bytes',
    'Failure while replaying WAL',
)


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


def no_room(exc):
    """The system's reason when DuckDB's ``exc`` says that a file could not
    grow (No space left on device, File too large), else None."""
    text = str(exc)
    return next((r for r in _NO_ROOM if r in text), None)


def full(store_path, exc):
    """The StoreError for a write to the store ``store_path`` that found no
    room (DuckDB's ``exc``), else None."""
    reason = no_room(exc)
    if reason is None:
        return None
    return StoreError(
        'brisol store %s cannot be written: no room for the write (%s); the store is as it '
        'was' % (store_path, reason)
    )


def damaged(store_path, exc):
    """The ValueError saying that the store ``store_path`` is damaged when
    DuckDB's ``exc`` says so, else None."""
    text = str(exc)
    if not any(d in text for d in _DAMAGED):
        return None
    return ValueError(
        'brisol store %s is damaged: DuckDB cannot read it (%s). Restore it from a copy, or '
        'build it again: the default market is built again on first use once the file is '
        'deleted; a store of your own, import its data again (brisol.importer).'
        % (store_path, text.strip().split('\n', 1)[0])
    )


def store_error(store_path, exc):
    """The error saying why the store ``store_path`` cannot be written when
    DuckDB raised ``exc`` opening or writing it; None when ``exc`` says
    something else."""
    error = in_use(store_path, exc) or full(store_path, exc)
    if error is not None:
        return error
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


def not_written(exc):
    """The system's reason (or DuckDB's words) why DuckDB's ``exc`` failed a
    write."""
    text = str(exc)
    reason = no_room(exc) or next((r for r in _NOT_WRITABLE if r in text), None)
    return reason or text.strip().split('\n', 1)[0]


def caller_level():
    """The ``stacklevel`` of a warning issued here that names the first frame
    outside brisol (and the context managers brisol's calls run in)."""
    here = os.path.dirname(os.path.abspath(__file__)) + os.sep
    level, frame = 1, sys._getframe(1)
    while frame is not None and (
        frame.f_code.co_filename.startswith(here)
        or frame.f_code.co_filename.endswith('contextlib.py')
    ):
        level += 1
        frame = frame.f_back
    return level
