import pytest

import veltrane


@pytest.fixture
def ctx():
    return veltrane.EventContext()
