"""Exceptions raised by corvel, each carrying one message string."""

__all__ = ['CorvelUserException', 'InvalidArgument', 'CorvelDataUnavailable']


class CorvelUserException(Exception):
    """Base class of the errors corvel reports to its users."""

    # Stated so that inspect.signature (and help) can show the call.
    def __init__(self, *args: object):
        super().__init__(*args)


class InvalidArgument(CorvelUserException, ValueError):
    """An argument has a value the operation cannot accept."""


class CorvelDataUnavailable(CorvelUserException):
    """Market data that a computation needs does not exist."""
