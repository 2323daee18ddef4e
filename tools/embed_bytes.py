#!/usr/bin/python3
"""Turn a data file into a C++ source that holds its bytes as a constant array.

Usage: embed_bytes.py INPUT OUTPUT_CPP QUALIFIED_NAME

Defines `const unsigned char NAME[]` and `const std::size_t NAME_size` in the namespace of the
qualified name (for example zephra::qc::kGthArchiveBytes).
"""

import sys


def main(argv):
    if len(argv) != 4:
        sys.exit(__doc__)
    source, output, qualified = argv[1:]
    namespace, _, name = qualified.rpartition("::")
    with open(source, "rb") as f:
        data = f.read()
    lines = [f"// Generated at build time by tools/embed_bytes.py from {source.rsplit('/', 1)[-1]}.",
             "#include <cstddef>", "", f"namespace {namespace} {{", "",
             f"extern const unsigned char {name}[];", f"extern const std::size_t {name}_size;",
             f"const std::size_t {name}_size = {len(data)};",
             f"alignas(16) const unsigned char {name}[] = {{"]
    for start in range(0, len(data), 32):
        lines.append(",".join(str(b) for b in data[start:start + 32]) + ",")
    lines += ["0};", "", f"}}  // namespace {namespace}", ""]
    with open(output, "w", encoding="ascii") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main(sys.argv)
