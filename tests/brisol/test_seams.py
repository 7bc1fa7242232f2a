"""brisol's modules share helpers through plain names (brisol.query, the
store's reading and cpus), never through a sibling's private names."""

import pathlib
import re

import brisol

SIBLING_PRIVATE = re.compile(
    r'\b(api|calendars|catalog|client|daily|decorators|factors|importer|query|schema|store|_store|synth|'
    r'validators|wide)\._[A-Za-z]'
)


def test_no_module_reaches_into_a_siblings_private_names():
    folder = pathlib.Path(brisol.__file__).parent
    found = [
        '%s:%d: %s' % (path.name, n, line.strip())
        for path in sorted(folder.glob('*.py'))
        for n, line in enumerate(path.read_text().splitlines(), 1)
        if SIBLING_PRIVATE.search(line)
    ]
    assert not found, found
