#!/usr/bin/python3
"""Write the ZIP archives that the ZIP reader's tests open.

Run by hand (``/usr/bin/python3 tools/gen_zip_fixtures.py``); the archives are committed under
``tests/data/zip/``. Python's own ``zipfile`` writes them, so the reader is checked against an
independent writer: deflate and stored entries, an archive comment, and ZIP64 records and extra
fields forced on a small file.
"""

import pathlib
import zipfile

OUT = pathlib.Path(__file__).resolve().parent.parent / "tests" / "data" / "zip"

TEXT = b"".join(b"line %d of a text that deflates well\n" % i for i in range(200))


def main():
    """Write ``python_zipfile.zip`` and ``python_zip64.zip``."""
    OUT.mkdir(parents=True, exist_ok=True)
    with zipfile.ZipFile(OUT / "python_zipfile.zip", "w") as z:
        z.writestr(zipfile.ZipInfo("root/text.txt"), TEXT, compress_type=zipfile.ZIP_DEFLATED)
        z.writestr(zipfile.ZipInfo("root/raw.bin"), bytes(range(256)), compress_type=zipfile.ZIP_STORED)
        z.writestr(zipfile.ZipInfo("root/empty"), b"", compress_type=zipfile.ZIP_DEFLATED)
        z.comment = b"written by tools/gen_zip_fixtures.py"
    with zipfile.ZipFile(OUT / "python_zip64.zip", "w") as z:
        info = zipfile.ZipInfo("big/text.txt")
        info.compress_type = zipfile.ZIP_DEFLATED
        with z.open(info, "w", force_zip64=True) as f:
            f.write(TEXT)


if __name__ == "__main__":
    main()
