"""brisol's public calls have types an editor sees: a type checker
(basedpyright, which the test extras install) infers every one of them
without an Unknown part."""

import os
import re
import shutil
import subprocess
import sys

import pytest

import brisol

# The documented calls of the submodules, beside the package's own names.
SUBMODULE_CALLS = [
    'brisol.importer.create_store',
    'brisol.importer.import_file',
    'brisol.importer.import_directory',
    'brisol.schema.columns',
    'brisol.schema.required',
    'brisol.synth.build_market',
    'brisol.wide.get_price_wide',
    'brisol.wide.get_factor_wide',
    'brisol.wide.get_price_frame',
    'brisol.wide.set_matrix_reuse',
    'brisol.wide.matrix_reuse',
    'brisol.client.get_client',
    'brisol.client.get_client().execute',
    'brisol.decorators.ttl_cache',
    'brisol.validators.ensure_date_int',
    'brisol.validators.to_timestamp',
    'brisol.calendars.trading_days',
    "brisol.instruments('000001.XSHE')",
    "brisol.instruments(['000001.XSHE'])",
    'brisol.Instrument.listed_date',
]


def test_every_public_call_has_a_known_type(tmp_path):
    binary = shutil.which('basedpyright', path=os.path.dirname(sys.executable)) or shutil.which(
        'basedpyright'
    )
    if binary is None:
        pytest.skip('basedpyright is not installed (pip install .[test] installs it)')
    names = ['brisol.%s' % n for n in brisol.__all__] + SUBMODULE_CALLS
    script = tmp_path / 'calls.py'
    script.write_text(
        'import brisol\n' + ''.join('reveal_type(%s)\n' % n for n in names), encoding='utf-8'
    )
    config = {'typeCheckingMode': 'basic', 'pythonVersion': '{}.{}'.format(*sys.version_info[:2])}
    (tmp_path / 'pyrightconfig.json').write_text(repr(config).replace("'", '"'), encoding='utf-8')
    done = subprocess.run(
        [binary, '--pythonpath', sys.executable, '--project', str(tmp_path), str(script)],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=600,
    )
    revealed = re.findall(r'information: Type of "(.*?)" is "(.*)"', done.stdout)
    assert [n for n, _ in revealed] == names, done.stdout
    unknown = ['%s: %s' % (n, t) for n, t in revealed if 'Unknown' in t]
    assert not unknown, '\n'.join(unknown)
