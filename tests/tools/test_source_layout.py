"""The house's limits on the C++ sources: a module's file reads as one
concern, so none grows past 700 lines (split it by concern instead)."""

import pathlib

ROOT = pathlib.Path(__file__).resolve().parents[2]
MOST_LINES = 700


def test_no_module_file_is_longer_than_the_house_allows():
    long = {}
    for path in sorted((ROOT / 'cpp' / 'modules').rglob('*.[ch]pp')):
        lines = path.read_text(encoding='utf-8').count('\n')
        if lines > MOST_LINES:
            long[str(path.relative_to(ROOT))] = lines
    assert not long, f'split these by concern (at most {MOST_LINES} lines each): {long}'
