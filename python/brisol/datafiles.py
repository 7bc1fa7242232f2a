"""A user's data file on its way into a table of the store: its header, the
form each of its values must have, and the row at fault when one has not.

A CSV file is read as text, field by field (the separator is the one its
header line uses: a comma, a tab, a semicolon or a bar; a field in double
quotes may hold the separator, a line break or a doubled quote); each value
is then checked and converted here, so that a value out of form names its
row, column and value instead of leaving the reader to guess a form.  A
Parquet file's columns keep their types: a date or timestamp column is taken
as it is (a timestamp with a time zone on its day in that zone, an INT96
timestamp on its day in the zone the file's pandas metadata names, or at
midnight when it names none), a text column is checked as a CSV field is.

Rows are counted from 1: the first row after a CSV file's header line is
row 1 (a blank line is no row, a row whose quoted field spans lines is one
row), a Parquet file's first row is row 1.

A file that is not of its kind is refused saying what it is: a CSV file
that is not UTF-8 text (or no text at all: compressed or binary bytes), a
Parquet file that is not one or is cut short.
"""

import csv
import gzip
import os
import re
import zlib

import duckdb
import pyarrow as pa
import pyarrow.parquet as pq

from . import schema
from .errors import no_room
from .store import check_regular_file

# The suffixes of the files read, by kind.
CSV_SUFFIXES = ('.csv', '.csv.gz', '.txt')
PARQUET_SUFFIXES = ('.parquet', '.pq')
SUFFIXES = CSV_SUFFIXES + PARQUET_SUFFIXES

# The separators a CSV header line may use.
_SEPARATORS = (',', '\t', ';', '|')

# What the import's own checks raise inside DuckDB for a value out of form.
REFUSED = 'brisol: a value out of form'

_FLOATS = ('DOUBLE', 'FLOAT')
_NUMBERS = _FLOATS + ('INTEGER',)
# The text of a date: YYYY-MM-DD, year 0001 and later.
_DATE_TEXT = "(regexp_full_match({t}, '[0-9]{{4}}-[0-9]{{2}}-[0-9]{{2}}') AND {t} >= '0001' AND TRY_CAST({t} AS DATE) IS NOT NULL)"


class ConversionError(ValueError, duckdb.ConversionException):
    """A value of a file that its column does not take: not a number, a
    number that is not finite, not a date ``YYYY-MM-DD``.  A ValueError, and
    the DuckDB error that reading such a value raises."""

    def __init__(self, *args: object) -> None:
        super().__init__(*args)


class ConstraintError(ValueError, duckdb.ConstraintException):
    """A row of a file that breaks a rule of its table: a value missing in a
    column that needs one, a key that another row has.  A ValueError, and
    the DuckDB error that writing such a row raises."""

    def __init__(self, *args: object) -> None:
        super().__init__(*args)


class FileFormatError(ValueError, duckdb.InvalidInputException):
    """A file that is not of the kind its name says: a CSV file that is not
    UTF-8 text, or not text at all; a Parquet file that is not one, or is
    cut short.  A ValueError, and the DuckDB error that reading such a file
    raises."""

    def __init__(self, *args: object) -> None:
        super().__init__(*args)


def check_suffix(path):
    """ValueError unless ``path`` names a file of a kind read here."""
    if not path.lower().endswith(SUFFIXES):
        raise ValueError(
            'unsupported file type %r: use .csv (.csv.gz, .txt) or .parquet (.pq)' % (path,)
        )


def _open_text(path):
    """The CSV file ``path`` as text; a byte that is not UTF-8 is read as a
    lone surrogate (see `_bytes_not_utf8`)."""
    if path.lower().endswith('.gz'):
        return gzip.open(path, 'rt', encoding='utf-8-sig', errors='surrogateescape', newline='')
    return open(path, encoding='utf-8-sig', errors='surrogateescape', newline='')


def _first_bytes(path, size=4096):
    """The first ``size`` bytes of the CSV file ``path`` (decompressed when
    its name ends in .gz)."""
    if not path.lower().endswith('.gz'):
        with open(path, 'rb') as fh:
            return fh.read(size)
    try:
        with gzip.open(path, 'rb') as fh:
            return fh.read(size)
    except gzip.BadGzipFile as exc:
        raise FileFormatError('%s: not gzip-compressed data, as its name says' % path) from exc
    except (EOFError, zlib.error) as exc:
        raise _gzip_damaged(path) from exc


def _gzip_damaged(path):
    return FileFormatError('%s: its gzip-compressed data ends early or is damaged' % path)


# What the first bytes of a file show it to be when it is not text.
_SIGNATURES = (
    (b'\x1f\x8b', ' but gzip-compressed data (a compressed CSV file is read when named .csv.gz)'),
    (b'PAR1', ' but a Parquet file (read when named .parquet or .pq)'),
    (b'PK\x03\x04', ' but a zip archive'),
    (b'\xfd7zXZ\x00', ' but xz-compressed data'),
    (b'\x28\xb5\x2f\xfd', ' but zstd-compressed data'),
)
# Bytes that text has not: the control characters other than tab, line feed
# and carriage return.
_CONTROL = re.compile(rb'[\x00-\x08\x0b-\x0c\x0e-\x1f\x7f]')
_NOT_UTF8 = re.compile('[\udc80-\udcff]')


def _not_text(head):
    """What the bytes ``head`` (a file's first ones) are when they are not
    the beginning of text (words to follow 'not CSV text'), else None."""
    for signature, kind in _SIGNATURES:
        if head.startswith(signature):
            return kind
    control = _CONTROL.search(head.split(b'\n', 1)[0])
    if control is not None:
        return ': its first line holds the control byte %r' % control.group()
    return None


def _bytes_not_utf8(text):
    """The bytes of ``text`` (read from a file by `_open_text`) when some of
    them are not UTF-8, else None."""
    if _NOT_UTF8.search(text) is None:
        return None
    return text.encode('utf-8', 'surrogateescape')[:40]


def _csv_header(path):
    """(the header's column names, the separator) of the CSV file ``path``."""
    head = _first_bytes(path)
    if head.startswith((b'\xff\xfe', b'\xfe\xff')):
        raise FileFormatError('%s: not UTF-8 text but UTF-16; save the file as UTF-8' % path)
    kind = _not_text(head)
    if kind is not None:
        raise FileFormatError('%s: not CSV text%s' % (path, kind))
    with _open_text(path) as fh:
        line = fh.readline()
    if not line.strip():
        raise ValueError(
            '%s: the file is empty or has no header (its first line names the columns, '
            'see help(brisol.schema))' % path
        )
    best = None
    for sep in _SEPARATORS:
        names = next(csv.reader([line.rstrip('\r\n')], delimiter=sep))
        if best is None or len(names) > len(best[0]):
            best = (names, sep)
    for name in best[0]:
        raw = _bytes_not_utf8(name)
        if raw is not None:
            raise FileFormatError(
                '%s: not UTF-8 text: the header names the column %r; save the file as UTF-8'
                % (path, raw)
            )
    return best


def _parquet_fault(path, exc):
    """What is wrong with the file ``path`` that DuckDB could not read as
    Parquet (``exc``: its error)."""
    size = os.path.getsize(path)
    with open(path, 'rb') as fh:
        head = fh.read(4096)
        fh.seek(max(size - 4, 0))
        tail = fh.read(4)
    if head.startswith(b'PAR1') and tail != b'PAR1':
        return '%s: a Parquet file cut short (its end is missing)' % path
    if head.startswith(b'PAR1'):
        return '%s: a damaged Parquet file (%s)' % (path, str(exc).split('\n', 1)[0])
    if (
        _not_text(head) is None
        and _bytes_not_utf8(head[:-3].decode('utf-8', 'surrogateescape')) is None
    ):
        return '%s: not a Parquet file but text (a CSV file is read when named .csv)' % path
    return '%s: not a Parquet file' % path


# A time zone written as its offset from UTC: +08:00, -0500.
_OFFSET = re.compile(r'([+-])([0-9]{2}):?([0-9]{2})')
# The characters of the names of time zones (Asia/Shanghai, Etc/GMT-8).
_ZONE_NAME = re.compile(r'[A-Za-z0-9_+/-]+')


def _day_in_zone(v, zone):
    """The SQL of the calendar day in ``zone`` (a name or an offset) of the
    timestamp with a time zone ``v``; None for a zone of no such form."""
    offset = _OFFSET.fullmatch(zone)
    if offset is not None:
        sign, hours, minutes = offset.groups()
        shift = (int(hours) * 60 + int(minutes)) * (-1 if sign == '-' else 1)
        return "CAST(timezone('UTC', %s) + to_minutes(%d) AS DATE)" % (v, shift)
    if _ZONE_NAME.fullmatch(zone) is None:
        return None
    return "CAST(timezone('%s', %s) AS DATE)" % (zone, v)


def _zones(path):
    """({column: the time zone its timestamps were written in} for the
    columns of the Parquet file ``path`` that name one, the columns stored as
    INT96 timestamps).  The zone of an INT96 column (an instant in UTC, of
    no zone in Parquet's own terms) is the one the pandas metadata of the
    file names for it, when it names one."""
    try:
        file = pq.ParquetFile(path)
        fields = file.schema_arrow
        int96 = {
            column.name
            for column in (file.schema.column(i) for i in range(len(file.schema)))
            if column.physical_type == 'INT96'
        }
    except pa.ArrowException:  # no schema of Arrow's: its zones are unknown
        return {}, set()
    zones = {f.name: f.type.tz for f in fields if getattr(f.type, 'tz', None)}
    try:
        described = fields.pandas_metadata or {}
    except ValueError:  # metadata that is not JSON: no zones from it
        described = {}
    for column in described.get('columns') or ():
        name = column.get('field_name', column.get('name'))
        zone = (column.get('metadata') or {}).get('timezone')
        if name in int96 and isinstance(zone, str) and zone:
            zones.setdefault(name, zone)
    return zones, int96


def _rule(column, kind, given, needed, besides, day=None, midnights=False):
    """(the SQL of whether the value of ``column`` may go in, the SQL of the
    value going in): ``kind`` the column's type in the table, ``given`` the
    file's, ``needed`` whether it takes no NULL, ``besides`` ({text:
    meaning}) the texts a text column of dates takes besides dates (None:
    not such a column), ``day`` the SQL of the calendar day of the column's
    timestamps with a time zone, in their zone; ``midnights``: its
    timestamps are days only at midnight (their zone unknown)."""
    v = '"%s"' % column
    text = given == 'VARCHAR'
    day = day or 'CAST(%s AS DATE)' % v
    midnight = "CAST(%s AS TIME) = TIME '00:00:00'" % v if midnights else None
    if given == 'BOOLEAN' and kind in _NUMBERS:
        # a cast would make True 1: refused as text is, a missing value kept
        value, ok = 'CAST(NULL AS %s)' % kind, 'false'
    elif kind in _FLOATS:
        value = 'TRY_CAST(%s AS %s)' % (v, kind)
        ok = 'isfinite(%s)' % value
    elif kind == 'INTEGER':
        value = 'TRY_CAST(%s AS INTEGER)' % v
        ok = '%s = TRY_CAST(%s AS DOUBLE)' % (value, v)
    elif kind == 'DATE' and text:
        value = 'TRY_CAST(trim(%s) AS DATE)' % v
        ok = _DATE_TEXT.format(t='trim(%s)' % v)
    elif kind == 'DATE':
        value, ok = day, midnight
    elif besides is not None and text:
        value = 'trim(%s)' % v
        ok = _DATE_TEXT.format(t=value)
        if besides:
            ok = '(%s IN (%s) OR %s)' % (value, ', '.join("'%s'" % b for b in besides), ok)
    elif besides is not None:
        value, ok = 'CAST(%s AS VARCHAR)' % day, midnight
    else:
        value, ok = v, None
    if ok is not None:
        ok = 'coalesce(%s, false)' % ok
    if needed:
        ok = '%s IS NOT NULL' % v if ok is None else '(%s IS NOT NULL AND %s)' % (v, ok)
    elif ok is not None:
        ok = '(%s IS NULL OR %s)' % (v, ok)
    return ok, value


class DataFile:
    """One file of rows of ``table``: its header checked against the table
    (every column known, named once, the required ones given), and for each
    column the form its values must have."""

    def __init__(self, con, table, path):
        check_suffix(path)
        check_regular_file(path, 'data file')
        self.path, self.table = path, table
        self.is_csv = path.lower().endswith(CSV_SUFFIXES)
        if os.path.getsize(path) == 0:
            raise ValueError(
                '%s: the file is empty%s'
                % (path, ' or has no header' if self.is_csv else ', not a Parquet file')
            )
        if self.is_csv:
            names, self.separator = _csv_header(path)
            given = dict.fromkeys(names, 'VARCHAR')
        else:
            self.separator = None
            names = []
            given = {}
            try:
                described = con.execute('DESCRIBE SELECT * FROM read_parquet(?)', [path]).fetchall()
            except duckdb.Error as exc:
                raise FileFormatError(_parquet_fault(path, exc)) from exc
            for row in described:
                names.append(row[0])
                given[row[0]] = row[1]
        types = schema.column_types(table)
        unknown = [c for c in names if c not in types]
        if unknown:
            raise ValueError(
                '%s: columns %s are not in table %s (%s)' % (path, unknown, table, list(types))
            )
        twice = sorted({c for c in names if names.count(c) > 1})
        if twice:
            raise ValueError('%s: the header names the columns %s more than once' % (path, twice))
        missing = [c for c in schema.required(table) if c not in given]
        if missing:
            raise ValueError(
                '%s: table %s needs the columns %s; the file lacks %s (see help(brisol.schema))'
                % (path, table, schema.required(table), missing)
            )
        self.names = names
        # names checked against the schema: they may go into SQL text
        self.given = {c: given[c] for c in types if c in given}
        text_dates = schema.text_dates(table)
        not_null = schema.not_null(table)
        self.kinds = {c: types[c] for c in self.given}
        self.besides = {c: text_dates.get(c) for c in self.given}
        self.rules = {}
        # INT96 columns that name no zone, whose stamps must be midnights
        self.unzoned = set()
        zones = None
        for c, kind in self.kinds.items():
            source = self.given[c].split('(')[0]
            dates = source == 'DATE' or source.startswith('TIMESTAMP')
            if (kind == 'DATE' or self.besides[c] is not None) and not (
                dates or source == 'VARCHAR'
            ):
                raise ConversionError(
                    '%s: column %s holds %s values; it takes dates (a Parquet date or '
                    'timestamp column, or text YYYY-MM-DD)' % (path, c, self.given[c])
                )
            day = None
            if dates and (source.startswith('TIMESTAMPTZ') or 'WITH TIME ZONE' in source):
                # an instant: its day is the one in the zone it was written in
                # (UTC when the file names none), whatever this machine's zone
                zones = zones or _zones(path)
                day = self._day(con, c, zones[0].get(c, 'UTC'))
            elif dates and source != 'DATE' and not self.is_csv:
                # DuckDB reads an INT96 timestamp (Spark's, Hive's) as the
                # time of day in UTC, of no zone: a day in the zone the file
                # names for it, else only a midnight is a day
                zones = zones or _zones(path)
                if c in zones[1] and c in zones[0]:
                    day = self._day(con, c, zones[0][c], 'timezone(\'UTC\', "%s")' % c)
                elif c in zones[1]:
                    self.unzoned.add(c)
            self.rules[c] = _rule(
                c, kind, source, c in not_null, self.besides[c], day, c in self.unzoned
            )

    def _day(self, con, column, zone, stamps=None):
        """The SQL of the calendar day in ``zone`` of the timestamps with a
        time zone ``stamps`` (default: the values of ``column``);
        ConversionError for a zone DuckDB does not know."""
        day = _day_in_zone(stamps or '"%s"' % column, zone)
        if day is not None and _OFFSET.fullmatch(zone) is None:
            # (some DuckDB versions take a name they do not know for UTC)
            known = con.execute(
                'SELECT count(*) FROM pg_timezone_names() WHERE name = ?', [zone]
            ).fetchone()[0]
            day = day if known else None
        if day is None:
            raise ConversionError(
                '%s: column %s holds timestamps in the time zone %r, which DuckDB does not '
                "know (write them in a zone such as 'Asia/Shanghai' or '+08:00', or as dates)"
                % (self.path, column, zone)
            )
        return day

    def reader(self):
        """The SQL table function reading the file (one parameter: its path);
        a CSV file's columns as text, in the header's order."""
        if not self.is_csv:
            return 'read_parquet(?)'
        return (
            "read_csv(?, header = true, auto_detect = false, delim = '%s', quote = '\"', "
            "escape = '\"', columns = {%s})"
            % (self.separator, ', '.join("'%s': 'VARCHAR'" % c for c in self.names))
        )

    def values(self):
        """The SQL of the file's columns on their way in (in the order of
        ``self.given``): a value out of form stops the statement with
        REFUSED."""
        out = []
        for ok, value in self.rules.values():
            if ok is None:
                out.append(value)
            else:
                out.append("CASE WHEN %s THEN %s ELSE error('%s') END" % (ok, value, REFUSED))
        return out

    def key_values(self, keys):
        """The SQL of the values of the ``keys`` columns as the table holds
        them (a column the file does not give: its default)."""
        defaults = schema.defaults(self.table)
        types = schema.column_types(self.table)
        out = []
        for c in keys:
            if c in self.rules:
                out.append('CAST(%s AS %s)' % (self.rules[c][1], types[c]))
            else:
                out.append('CAST(%s AS %s)' % (defaults[c], types[c]))
        return out

    def run(self, con, sql, params=None):
        """Execute ``sql`` (reading this file) on ``con``: a value out of form
        or a row of CSV fields that is not one raises naming the row."""
        try:
            return con.execute(sql, params if params is not None else [self.path])
        except duckdb.Error as exc:
            if REFUSED in str(exc):
                raise self.refused() from None
            fault = self.fault(exc)
            if fault is not None:
                raise fault from exc
            raise

    def fault(self, exc):
        """The error saying what is wrong with the file when reading it raised
        DuckDB's ``exc``: a CSV file that is not UTF-8 text, a row of CSV
        fields that is not one, a file that is not of its kind; None when
        ``exc`` is not the file's fault."""
        if self.is_csv and isinstance(exc, duckdb.InvalidInputException):
            return self.text_error()
        if self.is_csv:
            if (
                isinstance(exc, duckdb.IOException)
                and self.path.lower().endswith('.gz')
                and no_room(exc) is None  # (a full disk is not the file's fault)
            ):
                return _gzip_damaged(self.path)
            return None
        if isinstance(exc, duckdb.InvalidInputException) or type(exc) is duckdb.Error:
            return FileFormatError(_parquet_fault(self.path, exc))
        return None

    def refused(self):
        """The error naming the first row with a value out of form, its column
        and the value."""
        error = self.first_refused()
        if error is None:
            raise AssertionError('no value out of form in %s' % self.path)
        return error

    def first_refused(self):
        """The error naming the first row with a value out of form, its column
        and the value; None when every value is in form."""
        cols = list(self.rules)
        con = duckdb.connect()
        try:
            con.execute('SET threads = 1')  # the rows in the file's order
            sql = (
                'SELECT * FROM (SELECT row_number() OVER () AS n, %s FROM %s) '
                'WHERE NOT (%s) ORDER BY n LIMIT 1'
                % (
                    ', '.join(
                        '"%s" AS v%d, %s AS x%d, %s AS ok%d'
                        % (c, i, self.rules[c][1], i, self.rules[c][0] or 'true', i)
                        for i, c in enumerate(cols)
                    ),
                    self.reader(),
                    ' AND '.join('ok%d' % i for i in range(len(cols))),
                )
            )
            try:
                row = con.execute(sql, [self.path]).fetchone()
            except duckdb.Error as exc:
                fault = self.fault(exc)
                if fault is None:
                    raise
                return fault
        finally:
            con.close()
        if row is None:
            return None
        for i, c in enumerate(cols):
            given, value, ok = row[1 + 3 * i : 4 + 3 * i]
            if not ok:
                return self._why(row[0], c, given, value)
        raise AssertionError('no value out of form in row %d of %s' % (row[0], self.path))

    def _why(self, n, column, given, value):
        """The error for the value ``given`` in row ``n``, column ``column``
        (``value``: what it converts to, None when it does not)."""
        where = '%s: row %d, column %s: ' % (self.path, n, column)
        kind, besides = self.kinds[column], self.besides[column]
        others = ', '.join("'%s': %s" % kv for kv in (besides or {}).items())
        if given is None:
            return ConstraintError(
                where
                + 'no value; the column needs one%s (see help(brisol.schema))'
                % (' (%s)' % others if others else '')
            )
        if column in self.unzoned:
            return ConversionError(
                where + '%s is an INT96 timestamp (as Spark and Hive write them: a time in UTC) '
                'at another time than midnight, and the file names no time zone for it: '
                'its day depends on the zone it was written in; write the column as dates, '
                "or with its zone (pandas' to_parquet names it)" % (given,)
            )
        if kind == 'DATE' or besides is not None:
            return ConversionError(
                where
                + '%r is not a date YYYY-MM-DD%s' % (given, ' (nor %s)' % others if others else '')
            )
        if kind in _NUMBERS and isinstance(given, bool):
            return ConversionError(
                where
                + '%r is a boolean, not a %s'
                % (given, 'number' if kind in _FLOATS else 'whole number')
            )
        if kind in _FLOATS and value is not None:
            return ConversionError(
                where + '%s is not a finite number (leave a missing value empty)' % value
            )
        if kind in _FLOATS and not isinstance(given, str):
            return ConversionError(where + '%r is out of the range of %s' % (given, kind))
        if kind in _FLOATS:
            return ConversionError(where + '%r is not a number' % (given,))
        return ConversionError(where + '%r is not a whole number' % (given,))

    def text_error(self):
        """The error naming the first row of the CSV file that is not UTF-8
        text or whose fields are not as many as the header's (or whose quote
        is not closed), or None."""
        width = len(self.names)
        n = 0
        with _open_text(self.path) as fh:
            rows = csv.reader(fh, delimiter=self.separator, quotechar='"', strict=True)
            try:
                next(rows)
                for fields in rows:
                    if not fields and width > 1:
                        continue  # a blank line
                    n += 1
                    if max(len(fields), 1) != width:
                        return ValueError(
                            '%s: row %d has %d fields, the header %d (%s)'
                            % (self.path, n, len(fields), width, self.separator.join(self.names))
                        )
                    for column, field in zip(self.names, fields):
                        raw = _bytes_not_utf8(field)
                        if raw is not None:
                            return FileFormatError(
                                '%s: not UTF-8 text: row %d, column %s holds %r; save the file '
                                'as UTF-8' % (self.path, n, column, raw)
                            )
            except csv.Error as exc:
                return ValueError('%s: row %d cannot be read as CSV (%s)' % (self.path, n + 1, exc))
            except (EOFError, zlib.error):  # a gzip stream cut short
                return _gzip_damaged(self.path)
        return None
