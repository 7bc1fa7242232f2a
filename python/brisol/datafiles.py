"""A user's data file on its way into a table of the store: its header, the
form each of its values must have, and the row at fault when one has not.

A CSV file is read as text, field by field (the separator is the one its
header line uses: a comma, a tab, a semicolon or a bar; a field in double
quotes may hold the separator, a line break or a doubled quote); each value
is then checked and converted here, so that a value out of form names its
row, column and value instead of leaving the reader to guess a form.  A
Parquet file's columns keep their types: a date or timestamp column is taken
as it is, a text column is checked as a CSV field is.

Rows are counted from 1: the first row after a CSV file's header line is
row 1 (a blank line is no row, a row whose quoted field spans lines is one
row), a Parquet file's first row is row 1.
"""

import csv
import gzip
import os

import duckdb

from . import schema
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


def check_suffix(path):
    """ValueError unless ``path`` names a file of a kind read here."""
    if not path.lower().endswith(SUFFIXES):
        raise ValueError(
            'unsupported file type %r: use .csv (.csv.gz, .txt) or .parquet (.pq)' % (path,)
        )


def _open_text(path):
    if path.lower().endswith('.gz'):
        return gzip.open(path, 'rt', encoding='utf-8-sig', errors='replace', newline='')
    return open(path, encoding='utf-8-sig', errors='replace', newline='')


def _csv_header(path):
    """(the header's column names, the separator) of the CSV file ``path``."""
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
    return best


def _rule(column, kind, given, needed, besides):
    """(the SQL of whether the value of ``column`` may go in, the SQL of the
    value going in): ``kind`` the column's type in the table, ``given`` the
    file's, ``needed`` whether it takes no NULL, ``besides`` ({text:
    meaning}) the texts a text column of dates takes besides dates (None:
    not such a column)."""
    v = '"%s"' % column
    text = given == 'VARCHAR'
    if kind in _FLOATS:
        value = 'TRY_CAST(%s AS %s)' % (v, kind)
        ok = 'isfinite(%s)' % value
    elif kind == 'INTEGER':
        value = 'TRY_CAST(%s AS INTEGER)' % v
        ok = '%s = TRY_CAST(%s AS DOUBLE)' % (value, v)
    elif kind == 'DATE' and text:
        value = 'TRY_CAST(trim(%s) AS DATE)' % v
        ok = _DATE_TEXT.format(t='trim(%s)' % v)
    elif kind == 'DATE':
        value, ok = 'CAST(%s AS DATE)' % v, None
    elif besides is not None and text:
        value = 'trim(%s)' % v
        ok = _DATE_TEXT.format(t=value)
        if besides:
            ok = '(%s IN (%s) OR %s)' % (value, ', '.join("'%s'" % b for b in besides), ok)
    elif besides is not None:
        value, ok = 'CAST(CAST(%s AS DATE) AS VARCHAR)' % v, None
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
            for row in con.execute('DESCRIBE SELECT * FROM read_parquet(?)', [path]).fetchall():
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
            self.rules[c] = _rule(c, kind, source, c in not_null, self.besides[c])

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
            if self.is_csv and isinstance(exc, duckdb.InvalidInputException):
                shape = self.shape_error()
                if shape is not None:
                    raise shape from None
            raise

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
            except duckdb.InvalidInputException:
                shape = self.shape_error() if self.is_csv else None
                if shape is None:
                    raise
                return shape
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
        if kind == 'DATE' or besides is not None:
            return ConversionError(
                where
                + '%r is not a date YYYY-MM-DD%s' % (given, ' (nor %s)' % others if others else '')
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

    def shape_error(self):
        """The error naming the first row of the CSV file whose fields are not
        as many as the header's (or whose quote is not closed), or None."""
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
            except csv.Error as exc:
                return ValueError('%s: row %d cannot be read as CSV (%s)' % (self.path, n + 1, exc))
        return None
