#!/usr/bin/env python3
"""Checks what the executable carries, read from its PE file.

usage: check_resources.py PROGRAM.exe ICON.png...

- Windows GUI subsystem (no console window);
- icon group 32512 holding the given PNG images, unchanged and in order;
- a version block with 1.2.0.0 fixed versions, an application file type and
  one language-neutral Unicode string table with the product's strings;
- a manifest that depends on the common controls 6.0.0.0, runs as invoker
  and is per-monitor DPI aware.

Prints one "ok" or "FAIL" line per check and ends with "N passed, N failed".
"""
import struct
import sys
import xml.etree.ElementTree as ET

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
IMAGE_SUBSYSTEM_WINDOWS_GUI = 2


class Pe:
    def __init__(self, data):
        self.data = data
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("not a PE file")
        sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
        optional = pe + 24
        magic = struct.unpack_from("<H", data, optional)[0]
        if magic != 0x20B:
            raise ValueError("not a 64-bit image")
        self.subsystem = struct.unpack_from("<H", data, optional + 68)[0]
        directories = optional + 112
        self.resource_rva = struct.unpack_from("<I", data, directories + 2 * 8)[0]
        self.sections = []
        table = optional + optional_size
        for i in range(sections):
            size, rva, raw_size, raw = struct.unpack_from("<IIII", data, table + 40 * i + 8)
            self.sections.append((rva, max(size, raw_size), raw))

    def offset(self, rva):
        for start, size, raw in self.sections:
            if start <= rva < start + size:
                return raw + rva - start
        raise ValueError(f"address {rva:#x} is in no section")

    def _entries(self, directory):
        named, numbered = struct.unpack_from("<12xHH", self.data, directory)
        for i in range(named + numbered):
            name, target = struct.unpack_from("<II", self.data, directory + 16 + 8 * i)
            yield name, target

    def resources(self):
        """{(type, id): bytes} for numbered resources (first language)."""
        if self.resource_rva == 0:
            return {}
        base = self.offset(self.resource_rva)
        out = {}
        for rtype, type_target in self._entries(base):
            if rtype & 0x80000000 or not type_target & 0x80000000:
                continue
            for rid, id_target in self._entries(base + (type_target & 0x7FFFFFFF)):
                if rid & 0x80000000 or not id_target & 0x80000000:
                    continue
                for _, leaf in self._entries(base + (id_target & 0x7FFFFFFF)):
                    rva, size = struct.unpack_from("<II", self.data, base + leaf)
                    at = self.offset(rva)
                    out[(rtype, rid)] = self.data[at:at + size]
                    break
        return out


def version_nodes(data, at=0):
    """Parses one version block node: (key, value bytes, children)."""
    length, value_length, kind = struct.unpack_from("<HHH", data, at)
    end = at + length
    key_end = at + 6
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[at + 6:key_end].decode("utf-16-le")
    pos = (key_end + 2 + 3) & ~3
    value_size = value_length * 2 if kind == 1 else value_length
    value = data[pos:pos + value_size]
    pos = (pos + value_size + 3) & ~3
    children = []
    while pos < end:
        child, child_end = version_nodes(data, pos)
        children.append(child)
        pos = (child_end + 3) & ~3
    return (key, value, children), end


def main(program, icon_files):
    results = []

    def check(name, ok, detail=""):
        results.append(ok)
        print(f"{'ok' if ok else 'FAIL'} - {name}{'' if ok else ': ' + detail}")

    pe = Pe(open(program, "rb").read())
    res = pe.resources()
    check("GUI subsystem", pe.subsystem == IMAGE_SUBSYSTEM_WINDOWS_GUI, f"subsystem {pe.subsystem}")

    group = res.get((RT_GROUP_ICON, 32512))
    expected = [open(name, "rb").read() for name in icon_files]
    if group is None:
        check("icon group 32512", False, "missing")
    else:
        _, kind, count = struct.unpack_from("<HHH", group, 0)
        images = []
        for i in range(count):
            width, height, _, _, planes, bits, size, icon_id = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
            images.append(res.get((RT_ICON, icon_id), b""))
        check("icon group 32512 has the images in order", kind == 1 and images == expected,
              f"{count} images")
        check("icon images are PNG", all(image[:4] == b"\x89PNG" for image in images))

    version = res.get((RT_VERSION, 1))
    if version is None:
        check("version block", False, "missing")
    else:
        (key, fixed, children), _ = version_nodes(version)
        signature, _, fms, fls, pms, pls, _, _, _, file_type = struct.unpack_from("<13I", fixed)[:10]
        check("fixed versions 1.2.0.0, application",
              key == "VS_VERSION_INFO" and signature == 0xFEEF04BD and (fms, fls, pms, pls) ==
              (0x00010002, 0, 0x00010002, 0) and file_type == 1,
              f"{fms:#x} {fls:#x} {pms:#x} {pls:#x} type {file_type}")
        tables = [c for n, _, c in children if n == "StringFileInfo"]
        tables = tables[0] if tables else []
        strings = {}
        if len(tables) == 1 and tables[0][0] == "000004b0":
            strings = {k: v.decode("utf-16-le").rstrip("\0") for k, v, _ in tables[0][2]}
        check("language-neutral Unicode string table", strings == {
            "CompanyName": "keltra", "FileDescription": "Vantorell", "FileVersion": "1.2.0",
            "ProductName": "Vantorell", "ProductVersion": "1.2.0"}, repr(strings))

    manifest = res.get((RT_MANIFEST, 1))
    if manifest is None:
        check("manifest", False, "missing")
    else:
        root = ET.fromstring(manifest)
        dependencies = [e.attrib for d in root.iter("{urn:schemas-microsoft-com:asm.v1}dependentAssembly")
                        for e in d]
        check("manifest depends on common controls 6.0.0.0 only",
              [(d.get("name"), d.get("version")) for d in dependencies] ==
              [("Microsoft.Windows.Common-Controls", "6.0.0.0")], repr(dependencies))
        levels = [e.get("level") for e in root.iter() if e.tag.endswith("requestedExecutionLevel")]
        awareness = [e.text for e in root.iter() if e.tag.endswith("}dpiAwareness")]
        check("manifest runs as invoker, per-monitor DPI aware",
              levels == ["asInvoker"] and awareness == ["PerMonitorV2"], f"{levels} {awareness}")

    passed = sum(results)
    print(f"{passed} passed, {len(results) - passed} failed")
    return 0 if all(results) else 1


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1], sys.argv[2:]))
