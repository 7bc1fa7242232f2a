import os

# Tests never read the clock-dependent default store by accident: a test that
# wants the default synthetic market asks for it through a fixture.
os.environ.setdefault("CORVEL_TESTING", "1")
