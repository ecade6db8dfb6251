import pytest

import veltrane
from arrow_check import CheckedContext


@pytest.fixture
def ctx():
    """A new context; its queries are checked against query_arrow."""
    return CheckedContext(veltrane.EventContext())
