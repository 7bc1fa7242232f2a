"""What a benchmark shows while it runs: its tables on stdout, what it is
doing on stderr, and the library's logged warnings counted under the table
they came from rather than printed among its rows.

    report = Report()
    report.line('title')                      # stdout, at once
    with report.table():                      # a table's lines
        report.step('pandas, 1,000 stocks')   # stderr: what starts now
        ...
        report.line('row')
    report.logged({'因子值缺失': 'dates without factor values'})
    report.close()

On a terminal the step is one status line on stderr, rewritten every second
with the seconds it has taken and erased before a line of the table is
printed, so the table stays whole. Elsewhere (stderr to a file or a pipe)
the step under way gets a line once nothing has been printed for `every`
seconds (5 by default), and another every `every` seconds while it runs (a
run of short steps shows the one under way, so that no stretch of them is
silent), and a table's lines are held until the table ends, so that no
progress line lands among them where the two streams meet.

Every record logged at WARNING or above, and every Python warning, is
counted, not printed; records of brisol at INFO (the progress of a market
being built) are shown as steps.
"""

import contextlib
import logging
import shutil
import sys
import threading
import time

ERASE = '\r\033[K'


def is_terminal(stream):
    try:
        return stream.isatty()
    except (AttributeError, ValueError):
        return False


class _Catch(logging.Handler):
    def __init__(self, report):
        super().__init__(logging.INFO)
        self.report = report

    def emit(self, record):
        try:
            text = record.getMessage()
        except Exception:  # a record that cannot format is still counted
            text = str(record.msg)
        if record.levelno >= logging.WARNING:
            self.report.warned.append(text.strip().splitlines()[0] if text.strip() else text)
        elif record.name == 'brisol' or record.name.startswith('brisol.'):
            self.report.step(text)


class Report:
    def __init__(self, out=None, err=None, live=None, every=None, clock=time.monotonic, tick=True):
        self.out = out or sys.stdout
        self.err = err or sys.stderr
        self.live = is_terminal(self.err) if live is None else live
        self.every = every or (1.0 if self.live else 5.0)
        self.clock = clock
        self.warned = []
        self._lock = threading.RLock()
        self._held = None  # a table's lines while it runs, where steps print lines
        self._step = None  # (text, start, last shown)
        self._shown = False  # a status line stands on stderr
        self._printed = clock()  # when a line was last printed, on either stream
        self._handler = _Catch(self)
        root = logging.getLogger()
        self._saved = (root.handlers[:], root.level, logging.getLogger('brisol').level)
        root.handlers[:] = [self._handler]
        logging.captureWarnings(True)  # Python's warnings too, as records of py.warnings
        root.setLevel(logging.WARNING)
        logging.getLogger('brisol').setLevel(logging.INFO)
        self._stop = threading.Event()
        self._thread = None
        if tick:
            self._thread = threading.Thread(target=self._ticking, daemon=True)
            self._thread.start()

    # ------------------------------------------------------------- stdout

    def line(self, text=''):
        """A line of the results (a title, a table's header or row)."""
        with self._lock:
            if self._held is not None:
                self._held.append(text)
                return
            self._erase()
            self.out.write(text + '\n')
            self.out.flush()
            self._printed = self.clock()
            self._draw()

    @contextlib.contextmanager
    def table(self):
        """The lines printed inside it form one table: held together where
        progress lines could land among them."""
        with self._lock:
            hold = not self.live and self._held is None
            if hold:
                self._held = []
        try:
            yield self
        finally:
            if hold:
                with self._lock:
                    lines, self._held = self._held, None
                    self.out.write(''.join(t + '\n' for t in lines))
                    self.out.flush()
                    self._printed = self.clock()

    # ------------------------------------------------------------- stderr

    def step(self, text):
        """What starts now: on a terminal shown at once, then with its
        seconds as it runs; elsewhere shown once nothing has been printed
        for `every` seconds."""
        with self._lock:
            now = self.clock()
            self._step = (text, now, now)
            if self.live:
                self._erase()
                self._draw()

    def done(self):
        """The step is over (the next line or step takes its place anyway)."""
        with self._lock:
            self._erase()
            self._step = None

    def tick(self):
        """Shows how long the step has taken, when `every` seconds have
        passed since it was last shown (on a terminal) or since anything was
        last printed (elsewhere)."""
        with self._lock:
            if self._step is None:
                return
            text, start, shown = self._step
            now = self.clock()
            if now - (shown if self.live else self._printed) < self.every:
                return
            self._step = (text, start, now)
            if self.live:
                self._erase()
                self._draw()
            else:
                self.err.write('  ... {} ({:.0f} s)\n'.format(text, now - start))
                self.err.flush()
                self._printed = now

    def _status(self):
        text, start, _ = self._step
        status = '  ... {} ({:.0f} s)'.format(text, self.clock() - start)
        width = shutil.get_terminal_size((100, 24)).columns - 1
        return status if len(status) <= width else status[: width - 3] + '...'

    def _draw(self):
        if self.live and self._step is not None:
            self.err.write(ERASE + self._status())
            self.err.flush()
            self._shown = True

    def _erase(self):
        if self._shown:
            self.err.write(ERASE)
            self.err.flush()
            self._shown = False

    def _ticking(self):
        while not self._stop.wait(min(self.every, 1.0)):
            self.tick()

    # ------------------------------------------------------------- warnings

    def logged(self, explained=None):
        """A line under the table for the warnings logged since the last
        call: for each key of `explained` found in them, their count and its
        explanation; then the count of the others with the first of them.
        Nothing when none was logged."""
        warned, self.warned = self.warned, []
        if not warned:
            return
        parts = []
        rest = warned
        for key, why in (explained or {}).items():
            hit = [w for w in rest if key in w]
            rest = [w for w in rest if key not in w]
            if hit:
                parts.append(
                    '{} {} (logged as {!r}{})'.format(
                        len(hit), why, hit[0], ' ...' if len(hit) > 1 else ''
                    )
                )
        if rest:
            parts.append(
                '{} other warning{} logged, the first: {!r}'.format(
                    len(rest), '' if len(rest) == 1 else 's', rest[0]
                )
            )
        self.line('  library warnings: ' + '; '.join(parts))

    def close(self):
        self._stop.set()
        if self._thread is not None:
            self._thread.join()
        with self._lock:
            self._erase()
            self._step = None
        root = logging.getLogger()
        handlers, level, brisol_level = self._saved
        root.handlers[:] = handlers
        root.setLevel(level)
        logging.getLogger('brisol').setLevel(brisol_level)
        logging.captureWarnings(False)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
