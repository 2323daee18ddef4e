"""A first look at zephra: what the native core offers so far."""

import zephra

print(f"zephra {zephra.__version__}")
print(zephra._core.__doc__)
