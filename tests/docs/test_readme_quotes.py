"""What the README quotes from corvel's help texts is what they say."""

import pathlib

import pytest

from corvel.analysis import tellurin

README = (pathlib.Path(__file__).resolve().parents[2] / 'README.md').read_text(encoding='utf-8')


@pytest.mark.parametrize(
    ('quote', 'help_text'),
    [('排在 q0 组', tellurin.factor_analysis.__doc__)],
)
def test_quoted_help(quote, help_text):
    assert '"{}"'.format(quote) in README
    assert quote in help_text
