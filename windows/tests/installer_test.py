#!/usr/bin/env python3
"""Installs, starts, upgrades and removes Vantorell with its installer under Wine.

usage: installer_test.py [--local-test] SETUP.exe PROGRAM.exe ICON.png...

PROGRAM.exe is the build's program, against which the installed files and
the installer's version block are compared; the ICON images are the
program's icon group, which the installer must show too. With --local-test
the installer is a test build for the local reference service, which its
file name, product version text and uninstall entry must say. WINEPREFIX names a
fresh, booted prefix that this test may change (and stops the server of).

Prints one "ok" or "FAIL" line per check and ends with "N passed, N failed".
"""
import os
import pathlib
import re
import struct
import subprocess
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tools"))
from check_resources import RT_GROUP_ICON, RT_ICON, RT_VERSION, Pe, version_nodes  # noqa: E402

UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall"
APP_ID = "com.keltra.vantorell"
WINE_TIMEOUT = 180
RUNTIME_MISSING = "the Microsoft Edge WebView2 Runtime is not installed"
# The installed files of the program's own, each under the product's name.
UNINSTALLER = "Uninstall Vantorell.exe"
LICENCE = "Vantorell LICENSE.txt"
README = "Vantorell README.txt"
# A user's files under the names an installer might take for its own.
USER_FILES = {"README.txt": "my readme\n", "LICENSE.txt": "my licence\n", "uninstall.exe": "my program\n",
              "notes.txt": "my notes\n"}

results = []


def check(name, ok, detail=""):
    results.append(bool(ok))
    print(f"{'ok' if ok else 'FAIL'} - {name}{'' if ok else ': ' + str(detail)}", flush=True)
    return ok


def wine(*args, cwd=None, settle=False):
    """Runs a Windows program; with settle, also waits for every process it
    left behind (an uninstaller hands over to a copy of itself and exits at
    once), and for the Wine server to end, which writes the registry out."""
    run = subprocess.run(["wine", *args], cwd=cwd, capture_output=True, timeout=WINE_TIMEOUT)
    if settle:
        subprocess.run(["wineserver", "-w"], timeout=WINE_TIMEOUT)
    return run.returncode, (run.stdout + run.stderr).decode("utf-8", "replace")


def windows_folder(variable):
    """A folder named by an environment variable, as (Windows path, Linux path)."""
    _, out = wine("cmd", "/c", f"echo %{variable}%")
    path = out.strip().splitlines()[-1].strip()
    unix = subprocess.run(["winepath", "-u", path], capture_output=True, text=True, check=True).stdout
    return path, pathlib.Path(unix.strip())


def registry_key(key):
    """{name: (type, text)} of a key's values, or None when there is no such key."""
    code, out = wine("reg", "query", key)
    if code != 0:
        return None
    values = {}
    for line in out.splitlines():
        m = re.match(r"^ {4}(.+?) {4}(REG_\w+) {4}(.*?)\r?$", line)
        if m:
            values[m.group(1)] = (m.group(2), m.group(3))
    return values


def uninstall_entries(display_name):
    """How many of the user's uninstall entries carry this display name."""
    _, out = wine("reg", "query", UNINSTALL_KEY, "/s", "/v", "DisplayName")
    return sum(1 for line in out.splitlines() if re.match(rf"^ +DisplayName +REG_SZ +{re.escape(display_name)}\r?$", line))


def shell_link(path):
    """(target, icon location, icon index) of a .lnk file."""
    data = path.read_bytes()
    flags = struct.unpack_from("<I", data, 0x14)[0]
    icon_index = struct.unpack_from("<i", data, 0x38)[0]
    pos = 0x4C
    if flags & 0x1:  # HasLinkTargetIDList
        pos += 2 + struct.unpack_from("<H", data, pos)[0]
    target = None
    if flags & 0x2:  # HasLinkInfo
        size, header, info_flags, _, base_offset = struct.unpack_from("<IIIII", data, pos)
        if info_flags & 0x1:
            if header >= 0x24:
                at = pos + struct.unpack_from("<I", data, pos + 0x1C)[0]
                end = data.index(b"\0\0", at)
                end += (end - at) % 2
                target = data[at:end].decode("utf-16-le")
            else:
                at = pos + base_offset
                target = data[at:data.index(b"\0", at)].decode("latin-1")
        pos += size
    strings = []
    unicode = flags & 0x80
    for bit in (0x4, 0x8, 0x10, 0x20, 0x40):  # name, relative path, working dir, arguments, icon
        if flags & bit:
            count = struct.unpack_from("<H", data, pos)[0]
            length = count * (2 if unicode else 1)
            text = data[pos + 2:pos + 2 + length].decode("utf-16-le" if unicode else "latin-1")
            strings.append(text.rstrip("\0"))
            pos += 2 + length
        else:
            strings.append(None)
    return target, strings[4], icon_index


def version_block(program):
    """(fixed product version, {string: value}) of a program's version block."""
    res = Pe(program.read_bytes()).resources()
    (_, fixed, children), _ = version_nodes(res[(RT_VERSION, 1)])
    pms, pls = struct.unpack_from("<4x4x4x4xII", fixed)
    strings = {}
    for name, _, tables in children:
        if name == "StringFileInfo":
            for _, _, entries in tables:
                strings.update({k: v.decode("utf-16-le").rstrip("\0") for k, v, _ in entries})
    return (pms, pls), strings


def icon_images(program):
    """The images of each icon group a program carries, in their order."""
    res = Pe(program.read_bytes()).resources()
    groups = []
    for (rtype, _), group in res.items():
        if rtype == RT_GROUP_ICON:
            count = struct.unpack_from("<H", group, 4)[0]
            ids = [struct.unpack_from("<H", group, 6 + 14 * i + 12)[0] for i in range(count)]
            groups.append([res.get((RT_ICON, i), b"") for i in ids])
    return groups


def check_installer_resources(setup, program, icons, mark):
    fixed, strings = version_block(program)
    setup_fixed, setup_strings = version_block(setup)
    version = strings.get("ProductVersion")
    check(f"the installer's file is named after the program's version{' as a local test build' if mark else ''}",
          setup.name == f"vantorell-{version}{mark}-setup.exe", setup.name)
    check("the installer's version block names the program's product, maker and version",
          setup_fixed == fixed and all(setup_strings.get(k) == strings.get(k) for k in
                                       ("ProductName", "CompanyName", "FileVersion"))
          and setup_strings.get("ProductVersion") == f"{version}{mark}",
          f"{setup_fixed} {setup_strings}")
    expected = [icon.read_bytes() for icon in icons]
    check("the installer shows the program's icon", expected in icon_images(setup),
          f"{[len(g) for g in icon_images(setup)]} images")
    return strings


def installed_entry_values(install_dir_win, program_name, display_name):
    exe = f"{install_dir_win}\\{program_name}"
    uninstaller = f"{install_dir_win}\\{UNINSTALLER}"
    return {
        "DisplayName": ("REG_SZ", display_name),
        "DisplayVersion": ("REG_SZ", None),
        "Publisher": ("REG_SZ", None),
        "DisplayIcon": ("REG_SZ", f"{exe},0"),
        "InstallLocation": ("REG_SZ", install_dir_win),
        "UninstallString": ("REG_SZ", f'"{uninstaller}"'),
        "QuietUninstallString": ("REG_SZ", f'"{uninstaller}" /S'),
    }


def check_user_folder(setup, program, local_win, local):
    """Installed into a folder of the user's own that already holds files
    under the names an installer might use, then uninstalled: the user's
    files stay as they were, and with them the folder."""
    # No space in the name: the installer's /D= must stand unquoted, and
    # the command line that Wine builds quotes an argument with a space.
    folder_win, folder = f"{local_win}\\MyTools", local / "MyTools"
    folder.mkdir(parents=True, exist_ok=True)
    for name, text in USER_FILES.items():
        (folder / name).write_text(text)

    def user_files_intact():
        return {n: (folder / n).read_text() if (folder / n).is_file() else None for n in USER_FILES} == USER_FILES

    code, out = wine(str(setup), "/S", f"/D={folder_win}")
    check("installed into a folder of the user's own", code == 0 and (folder / program.name).is_file(),
          f"exit {code}: {out}")
    check("installed beside the user's files: they are unchanged", user_files_intact(),
          sorted(p.name for p in folder.iterdir()))
    code, out = wine(f"{folder_win}\\{UNINSTALLER}", "/S", settle=True)
    left = sorted(p.name for p in folder.iterdir()) if folder.is_dir() else []
    check("uninstalled from the user's folder: exactly the user's files are left",
          code == 0 and left == sorted(USER_FILES) and user_files_intact(), f"exit {code}: {left}")


def main(setup, program, icons, local_test):
    setup, program = pathlib.Path(setup).resolve(), pathlib.Path(program).resolve()
    # A test build for the local reference service says so beside the
    # program's own version (which stays numeric in the version block).
    mark = "-localtest" if local_test else ""
    display_name = "Vantorell (local test build)" if local_test else "Vantorell"
    strings = check_installer_resources(setup, program, [pathlib.Path(i) for i in icons], mark)
    loader = program.parent / "WebView2Loader.dll"
    local_win, local = windows_folder("LOCALAPPDATA")
    _, roaming = windows_folder("APPDATA")
    install_dir_win = f"{local_win}\\Programs\\Vantorell"
    install_dir = local / "Programs" / "Vantorell"
    exe_win = f"{install_dir_win}\\{program.name}"
    shortcut = roaming / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Vantorell.lnk"
    entry_key = f"{UNINSTALL_KEY}\\{APP_ID}"
    expected_files = sorted([program.name, "WebView2Loader.dll", LICENCE, README, UNINSTALLER])

    def check_installation(when):
        files = sorted(p.name for p in install_dir.iterdir()) if install_dir.is_dir() else []
        check(f"{when}: the files in {install_dir_win}", files == expected_files, files)
        check(f"{when}: the program and the WebView2 loader are the build's",
              (install_dir / program.name).is_file() and (install_dir / program.name).read_bytes() == program.read_bytes()
              and (install_dir / "WebView2Loader.dll").is_file()
              and (install_dir / "WebView2Loader.dll").read_bytes() == loader.read_bytes())
        licence = (install_dir / LICENCE).read_text("utf-8-sig") if (install_dir / LICENCE).is_file() else ""
        notices = ["Copyright 2026 Keltra", "OpenSSL", "Apache License", "curl", "Brotli", "mingw-w64", "WebView2"]
        check(f"{when}: {LICENCE} carries the program's terms and the notices of what it carries",
              all(n in licence for n in notices) and "libraries of the Debian system" not in licence,
              [n for n in notices if n not in licence])
        target = shell_link(shortcut) if shortcut.is_file() else None
        check(f"{when}: the Start-menu shortcut starts the program with its icon",
              target is not None and target[0] is not None and target[0].lower() == exe_win.lower()
              and (target[1] or "").lower() == exe_win.lower() and target[2] == 0, target)
        values = registry_key(entry_key) or {}
        expected = installed_entry_values(install_dir_win, program.name, display_name)
        expected["DisplayVersion"] = ("REG_SZ", f"{strings.get('ProductVersion')}{mark}")
        expected["Publisher"] = ("REG_SZ", strings.get("CompanyName"))
        wrong = {k: values.get(k) for k, v in expected.items() if values.get(k) != v}
        check(f"{when}: the uninstall entry's values", not wrong, f"{wrong} in {values}")
        size = values.get("EstimatedSize", ("", "0x0"))
        installed_kib = sum((install_dir / f).stat().st_size for f in expected_files
                            if f != UNINSTALLER and (install_dir / f).is_file()) / 1024
        check(f"{when}: the uninstall entry's size is what the files take",
              size[0] == "REG_DWORD" and installed_kib <= int(size[1], 16) <= installed_kib + 16,
              f"{size} for {installed_kib:.0f} KiB")
        count = uninstall_entries(display_name)
        check(f"{when}: one uninstall entry", count == 1, count)

    code, out = wine(str(setup), "/S")
    check("the silent installation succeeds without a WebView2 runtime", code == 0, f"exit {code}: {out}")
    check_installation("installed")

    # Started from elsewhere, as the Start menu does: it finds its loader beside itself.
    code, out = wine(exe_win, cwd="/")
    check("the installed program starts and reports the missing WebView2 runtime",
          code == 1 and RUNTIME_MISSING in out, f"exit {code}: {out}")

    # An older installation: other program bytes, an older version in its entry, no shortcut,
    # and its documents and uninstaller under the plain names it used.
    (install_dir / program.name).write_bytes(b"an older program")
    wine("reg", "add", entry_key, "/v", "DisplayVersion", "/d", "1.1.0", "/f")
    for legacy in ("README.txt", "LICENSE.txt", "uninstall.exe"):
        (install_dir / legacy).write_bytes(b"the older installation's")
    wine("reg", "add", entry_key, "/v", "UninstallString", "/d", f'"{install_dir_win}\\uninstall.exe"', "/f")
    shortcut.unlink(missing_ok=True)
    code, out = wine(str(setup), "/S")
    check("the silent installation over an older one succeeds", code == 0, f"exit {code}: {out}")
    check_installation("upgraded")

    data = local / APP_ID
    kept = [data / "keep.txt", data / "logs" / "vantorell-2026-01-01.log"]
    for path in kept:
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("the user's\n")
    quiet = (registry_key(entry_key) or {}).get("QuietUninstallString", ("", ""))[1]
    m = re.fullmatch(r'"([^"]+)" (/S)', quiet)
    if check("the quiet uninstall command is there", m, quiet):
        code, out = wine(m.group(1), m.group(2), settle=True)
        check("the silent uninstallation succeeds", code == 0, f"exit {code}: {out}")
    left = sorted(str(p.relative_to(local)) for p in install_dir.rglob("*")) if install_dir.exists() else []
    check("uninstalled: no installed file and no folder left", not install_dir.exists(), left)
    check("uninstalled: no Start-menu shortcut", not shortcut.exists())
    check("uninstalled: no uninstall entry",
          registry_key(entry_key) is None and uninstall_entries(display_name) == 0)
    check("uninstalled: the user's data and log folders stay", all(p.is_file() for p in kept),
          [str(p) for p in kept if not p.is_file()])

    check_user_folder(setup, program, local_win, local)

    subprocess.run(["wineserver", "-k"], timeout=WINE_TIMEOUT)
    passed = sum(results)
    print(f"{passed} passed, {len(results) - passed} failed")
    return 0 if all(results) else 1


if __name__ == "__main__":
    args = sys.argv[1:]
    local_test = args[:1] == ["--local-test"]
    if local_test:
        args = args[1:]
    if len(args) < 3 or "WINEPREFIX" not in os.environ:
        sys.exit(__doc__)
    sys.exit(main(args[0], args[1], args[2:], local_test))
