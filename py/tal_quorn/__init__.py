"""tal_quorn: gradient boosting with exact effect-table decomposition."""

from . import _tal_quorn
from ._tal_quorn import *  # noqa: F401,F403

__all__ = list(getattr(_tal_quorn, "__all__", []))
