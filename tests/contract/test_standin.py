"""corvel served by a stand-in data client that answers only the documented
calls (standin.py: a few instruments and days held in pandas, installed as
the module ``brisol`` before corvel is imported) gives, answer for answer,
what it gives through brisol over the same data: execute_factor, every
Pelvorn method, factor_analysis and FactorSorvane's steps (workload.py).
It gives the same again whichever form the stand-in answers in (its days as
dates or text, its instrument frames labelled otherwise).  Each client runs
in a process of its own."""

import os
import pickle
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import standin  # noqa: E402

# The forms of answer besides the plain one.
FORMS = [form for form in standin.FORMS if form != 'plain']

ANSWERS = [
    'tree',
    'tree beyond the latest day',
    'stored factor',
    'factor',
    'get_trading_dates',
    'is_st_stock',
    'is_suspended',
    'get_close_price',
    'get_close_price of an index',
    'is_new_stock',
    'get_industry_tag',
    'get_price_change_rate',
    'get_combined_index_components',
    'get_style_factor',
    'get_style_factor, all',
    'get_market_cap',
    'index_components',
    'factor_analysis weekly',
    'factor_analysis daily',
    'FactorSorvane',
    'warnings',
]


def _child_env():
    """The environment of a child process: it imports the corvel and brisol
    this process imports (a relative PYTHONPATH would not reach them from
    the child's folder)."""
    import brisol
    import corvel

    roots = [os.path.dirname(os.path.dirname(m.__file__)) for m in (corvel, brisol)]
    return dict(os.environ, PYTHONPATH=os.pathsep.join(dict.fromkeys(roots)))


def _child(args, what):
    done = subprocess.run(
        [sys.executable, *args],
        capture_output=True,
        text=True,
        timeout=600,
        cwd=HERE,
        env=_child_env(),
    )
    assert done.returncode == 0, '{} failed:\n{}'.format(what, done.stderr[-4000:])


@pytest.fixture(scope='module')
def answers(tmp_path_factory):
    """{'brisol': answers, 'standin': answers, form: answers of the stand-in
    answering in that form} over a small synthetic store (30 stocks, two
    years to today)."""
    folder = tmp_path_factory.mktemp('contract')
    store, held = str(folder / 'small.duckdb'), str(folder / 'held.pkl')
    build = (
        'import pandas as pd, brisol, standin; from brisol import synth; '
        'start = (pd.Timestamp.today() - pd.DateOffset(years=2)).normalize(); '
        'synth.build_market({store!r}, n_stocks=30, start=start, n_hk=0); '
        'brisol.init({store!r}); standin.export({held!r})'
    ).format(store=store, held=held)
    _child(['-c', build], 'building the store')
    runs = {
        'brisol': ['workload.py', 'brisol', store, str(folder / 'brisol.pkl')],
        'standin': ['workload.py', 'standin', held, str(folder / 'standin.pkl')],
    }
    for i, form in enumerate(FORMS):
        runs[form] = ['workload.py', 'standin', held, str(folder / 'form{}.pkl'.format(i)), form]
    children = {
        k: subprocess.Popen(
            [sys.executable, *a],
            cwd=HERE,
            env=_child_env(),
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        for k, a in runs.items()
    }
    # Every child is waited for; a failed one fails the tests reading its
    # answers (through() says why), not the others.
    out = {}
    for k, child in children.items():
        _, err = child.communicate(timeout=600)
        if child.returncode != 0:
            out[k] = 'the workload through {} failed:\n{}'.format(k, err[-4000:])
            continue
        with open(runs[k][3], 'rb') as f:
            out[k] = pickle.load(f)
    return out


def through(answers, client):
    """The answers through ``client`` (a key of the fixture answers)."""
    got = answers[client]
    if isinstance(got, str):
        pytest.fail(got, pytrace=False)
    return got


def assert_same(got, want, path):
    if isinstance(want, pd.DataFrame):
        pd.testing.assert_frame_equal(got, want, check_exact=True, obj=path)
    elif isinstance(want, pd.Series):
        pd.testing.assert_series_equal(got, want, check_exact=True, obj=path)
    elif isinstance(want, pd.Index):
        pd.testing.assert_index_equal(got, want, exact=True, obj=path)
    elif isinstance(want, np.ndarray):
        assert got.dtype == want.dtype, path
        np.testing.assert_array_equal(got, want, err_msg=path)
    elif isinstance(want, dict):
        assert sorted(got) == sorted(want), path
        for k in want:
            assert_same(got[k], want[k], '{}/{}'.format(path, k))
    elif isinstance(want, list):
        assert len(got) == len(want), path
        for i, (g, w) in enumerate(zip(got, want)):
            assert_same(g, w, '{}[{}]'.format(path, i))
    elif isinstance(want, float) and np.isnan(want):
        assert isinstance(got, float) and np.isnan(got), path
    else:
        assert type(got) is type(want) and got == want, (path, got, want)


@pytest.mark.parametrize('name', ANSWERS)
def test_the_standin_gives_the_answers_of_brisol(answers, name):
    assert_same(through(answers, 'standin')[name], through(answers, 'brisol')[name], name)


@pytest.mark.parametrize('form', FORMS)
def test_each_form_of_answer_gives_the_same_answers(answers, form):
    got, want = through(answers, form), through(answers, 'standin')
    for name in ANSWERS:
        assert_same(got[name], want[name], '{}: {}'.format(form, name))


def test_the_answers_are_worth_comparing(answers):
    # the workload meets what the comparison is for: flags of both kinds, new
    # stocks, a universe that masks, an analysis over many dates
    got = through(answers, 'brisol')
    assert any(flags.any() for flags in got['is_st_stock'])
    assert any(flags.any() for flags in got['is_suspended'])
    assert 0 < sum(got['is_new_stock']) < len(got['is_new_stock'])
    tree = got['tree']
    assert tree.notna().to_numpy().mean() > 0.5 and tree.isna().any().any()
    assert len(got['factor_analysis weekly']['ic']) > 20
    assert got['FactorSorvane']['ic']['ic'].notna().to_numpy().sum() > 50
    assert set(got) >= set(ANSWERS)


def test_corvel_imports_nothing_of_the_client_but_its_documented_modules(answers):
    assert through(answers, 'standin')['brisol modules'] == [
        'brisol',
        'brisol.client',
        'brisol.decorators',
        'brisol.validators',
    ]
