"""A recording stand-in for the data client, for the facade's call forms."""

import types

import pytest


class Recorder:
    """Records every call as (name, args, kwargs) and answers from `answers`
    (a value, or a callable taking the call's arguments)."""

    def __init__(self, answers):
        self.answers = dict(answers)
        self.calls = []

    def function(self, name):
        def call(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            answer = self.answers.get(name)
            return answer(*args, **kwargs) if callable(answer) else answer

        call.__name__ = name
        return call

    def names(self):
        return [c[0] for c in self.calls]


_CLIENT_FUNCTIONS = [
    'get_trading_dates',
    'get_price',
    'instruments',
    'get_instrument_industry',
    'get_previous_trading_date',
    'index_components',
    'get_style_factor_exposure',
    'get_factor',
    'all_instruments',
]


@pytest.fixture
def recording_client(monkeypatch):
    """Install a recording client as the facade module's `brisol` and its
    `ensure_date_int`; returns a function that sets the answers and gives the
    Recorder.  `execute` calls are recorded as ("execute", args, kwargs) and
    answered by answers["execute:<query name>"]."""
    from corvel.analysis import pelvorn

    def install(**answers):
        rec = Recorder(answers)
        fake = types.SimpleNamespace(**{n: rec.function(n) for n in _CLIENT_FUNCTIONS})

        def execute(name, *args, **kwargs):
            rec.calls.append(('execute', (name,) + args, kwargs))
            answer = rec.answers.get('execute:' + name)
            return answer(*args, **kwargs) if callable(answer) else answer

        internal = types.SimpleNamespace(execute=execute)

        def get_client():
            rec.calls.append(('get_client', (), {}))
            return internal

        fake.client = types.SimpleNamespace(get_client=get_client)
        monkeypatch.setattr(pelvorn, 'brisol', fake)
        date_int = rec.answers.get('ensure_date_int', lambda d: 20200110)
        rec.answers['ensure_date_int'] = date_int
        monkeypatch.setattr(pelvorn, 'ensure_date_int', rec.function('ensure_date_int'))
        return rec

    return install
