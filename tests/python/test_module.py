import importlib

import zephra
from zephra import _core


def test_import_twice_gives_the_same_module():
    assert importlib.import_module("zephra._core") is _core
    assert zephra.__version__ == "0.1.3"
    assert _core.__core_api_version__ == 8
