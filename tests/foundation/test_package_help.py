"""help(corvel): what the package offers comes first, and the catalogue of
stored fields stays in its own module's help."""

import pydoc
import re

import corvel
from corvel import leaf


def _help(module):
    return pydoc.render_doc(module, renderer=pydoc.plaintext)


def test_help_leads_with_operators_engine_and_analysis():
    text = _help(corvel)
    description = text[text.index('DESCRIPTION') : text.index('PACKAGE CONTENTS')]
    for offer in ('RANK', 'MA', 'DELTA', 'execute_factor', 'factor_analysis', 'FactorSorvane'):
        assert offer in description
    # every operator the description names is one the package exports
    named = set(re.findall(r'\b[A-Z][A-Z_]+\b', description)) - {'DESCRIPTION', 'IC', 'ALPHA_'}
    assert named <= set(corvel.__all__)
    assert text.splitlines().index('FUNCTIONS') < 100


def test_the_field_catalogue_is_left_to_its_module():
    # working_capital: one of the 301 fields of Fundamentals
    assert 'working_capital' not in _help(corvel)
    assert 'working_capital' in _help(leaf)


def test_the_catalogues_are_still_exported():
    assert corvel.Pricing is leaf.Pricing and corvel.Fundamentals is leaf.Fundamentals
    names = {}
    exec('from corvel import *', names)
    assert names['Fundamentals'] is leaf.Fundamentals and names['Pricing'] is leaf.Pricing
    assert corvel.__all__.index('Pricing') < corvel.__all__.index('Fundamentals')
