"""Locks across processes on files beside a store (see `holding`).

Two locks across processes guard a store ``S``, each a file beside it held
with flock(2) while it exists: ``S.lock``, the store's write lock, and
``S.build.lock``, held by whoever builds the store (see `brisol.store.build`).  The
holder writes its process id and what it does into the file, so that a
process refused names it; the file is removed when released (an acquirer
that finds it removed under it starts again), so none stays beside a store.
Within a process the threads take turns.  Who takes both takes the build
lock first, and who takes `brisol.store`'s own lock too takes it last.
"""

import contextlib
import errno
import fcntl
import os
import threading
import time

from .errors import StoreInUseError


class _FileLock:
    """One lock file, shared by the threads of this process."""

    def __init__(self, file):
        self.file = file
        self.turn = threading.RLock()
        self.depth = 0
        self.fd = None


_file_locks: dict = {}
_file_locks_guard = threading.Lock()


def _file_lock(file):
    with _file_locks_guard:
        got = _file_locks.get(file)
        if got is None:
            got = _file_locks[file] = _FileLock(file)
        return got


def _open_lock_file(file):
    """A descriptor of the lock file ``file``, or None when the folder cannot
    take it (missing, read-only, not ours): nobody can write a store there
    either, and what refuses the write then says why."""
    flags = os.O_CLOEXEC | os.O_NOFOLLOW
    try:
        return os.open(file, flags | os.O_RDWR | os.O_CREAT, 0o666)
    except OSError as exc:
        if exc.errno not in (errno.EROFS, errno.EACCES, errno.EPERM, errno.ENOENT, errno.ENOTDIR):
            raise
    try:
        return os.open(file, flags | os.O_RDONLY)  # held by someone who could create it
    except OSError:
        return None


def _holder(fd):
    """What the lock file ``fd`` says of its holder ('PID 123, building it'),
    or None.  A holder writes it right after taking the lock: wait for it a
    little."""
    for _ in range(50):
        text = os.pread(fd, 200, 0).decode('utf-8', 'replace').strip()
        pid, _sep, doing = text.partition(' ')
        if pid.isdigit():
            return 'PID %s, %s' % (pid, doing) if doing else 'PID %s' % pid
        time.sleep(0.01)
    return None


def _same_inode(fd, file):
    try:
        st = os.stat(file, follow_symlinks=False)
    except FileNotFoundError:
        return False
    held = os.fstat(fd)
    return (st.st_dev, st.st_ino) == (held.st_dev, held.st_ino)


def _take(file, wait, refuse, doing):
    """Lock ``file`` for this process: its descriptor (None when the folder
    cannot take it).  Waits for another holder when ``wait``, else raises
    ``refuse(holder)``."""
    while True:
        fd = _open_lock_file(file)
        if fd is None:
            return None
        try:
            if wait:
                fcntl.flock(fd, fcntl.LOCK_EX)
            else:
                try:
                    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                except BlockingIOError:
                    raise refuse(_holder(fd)) from None
            if _same_inode(fd, file):
                with contextlib.suppress(OSError):  # read-only: the holder goes unnamed
                    if os.fstat(fd).st_size:  # left by a holder killed: rare, and slow
                        os.ftruncate(fd, 0)  # on ext4, which then flushes at close
                    os.pwrite(fd, ('%d %s\n' % (os.getpid(), doing)).encode(), 0)
                return fd
        except BaseException:
            os.close(fd)
            raise
        os.close(fd)  # removed by its last holder meanwhile: lock the new one


@contextlib.contextmanager
def holding(file, wait, refuse, doing, on_first=None):
    lock = _file_lock(file)
    with lock.turn:
        if lock.depth == 0:
            lock.fd = _take(file, wait, refuse, doing)
            if on_first is not None:
                try:
                    on_first()
                except BaseException:
                    _release(lock)
                    raise
        lock.depth += 1
        try:
            yield
        finally:
            lock.depth -= 1
            if lock.depth == 0:
                _release(lock)


def _release(lock):
    fd, lock.fd = lock.fd, None
    if fd is not None:
        if _same_inode(fd, lock.file):
            with contextlib.suppress(OSError):
                os.remove(lock.file)
        os.close(fd)


def lock_base(path):
    return os.path.realpath(os.fspath(path))


def refusal(path):
    def refuse(holder):
        return StoreInUseError(
            'brisol store %s is in use by another process (%s); try again when it has finished'
            % (path, holder or 'which did not say its PID')
        )

    return refuse
