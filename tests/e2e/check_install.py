#!/usr/bin/env python3
"""What installing and packaging deliver.

    check_install.py desktop  --prefix DIR      the desktop entry and the icons
    check_install.py metainfo --prefix DIR      the AppStream metadata
    check_install.py deb --cpack CPACK --config CPackConfig.cmake --out DIR
                                                builds the Debian package, checks its files and
                                                fields, and unpacks it into DIR/root

Exit status: 0 passed, 1 failed, 77 skipped (a tool is missing).
"""

import argparse
import configparser
import glob
import os
import shutil
import struct
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

APP_ID = "io.github.tervalo.Tervalo"
BINARY = "tervalo"
SWITCH = "tervalo-switch"
SIMULATOR = "tervalo-relay-sim"
SKIP = 77

DESKTOP = f"share/applications/{APP_ID}.desktop"
ICON_PNG = f"share/icons/hicolor/32x32/apps/{APP_ID}.png"
ICON_SVG = f"share/icons/hicolor/scalable/apps/{APP_ID}.svg"
METAINFO = f"share/metainfo/{APP_ID}.metainfo.xml"


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def need(*tools):
    missing = [t for t in tools if not shutil.which(t)]
    if missing:
        print("skipped, missing: " + ", ".join(missing))
        sys.exit(SKIP)


def run(args, **kwargs):
    result = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            **kwargs)
    print(f"$ {' '.join(args)}\n{result.stdout}", end="")
    return result


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    check(head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR", f"{path} is not a PNG")
    return struct.unpack(">II", head[16:24])


def installed(prefix, relative):
    path = os.path.join(prefix, relative)
    check(os.path.isfile(path), f"not installed: {relative}")
    return path


def check_desktop(prefix):
    need("desktop-file-validate")
    desktop = installed(prefix, DESKTOP)
    result = run(["desktop-file-validate", desktop])
    # It reports hints and warnings as well as errors, all of which are worth fixing.
    check(result.returncode == 0 and not result.stdout.strip(),
          "desktop-file-validate found problems")

    entry = configparser.ConfigParser(interpolation=None, strict=True)
    entry.optionxform = str
    entry.read(desktop, encoding="utf-8")
    section = entry["Desktop Entry"]
    check(section.get("Type") == "Application", "Type is not Application")
    command = section.get("Exec", "").split()
    check(command and command[0] == BINARY, f"Exec does not start {BINARY}: {command}")
    binary = installed(prefix, f"bin/{BINARY}")
    check(os.access(binary, os.X_OK), f"bin/{BINARY} is not executable")
    check(section.get("Icon") == APP_ID, f"Icon is not the application id: {section.get('Icon')}")

    size = png_size(installed(prefix, ICON_PNG))
    check(size == (32, 32), f"the 32x32 icon is {size[0]}x{size[1]}")
    svg = ElementTree.parse(installed(prefix, ICON_SVG)).getroot()
    check(svg.tag == "{http://www.w3.org/2000/svg}svg", "the scalable icon is not SVG")


def check_metainfo(prefix):
    need("appstreamcli")
    metainfo = installed(prefix, METAINFO)
    result = run(["appstreamcli", "validate", "--no-net", "--explain", metainfo])
    check(result.returncode == 0, "appstreamcli validate failed")

    component = ElementTree.parse(metainfo).getroot()
    check(component.get("type") == "desktop-application", "not a desktop-application component")
    check(component.findtext("id") == APP_ID, f"id is {component.findtext('id')!r}")
    check(component.find("description") is not None, "no description")
    check(component.find("content_rating") is not None, "no content_rating")
    launchable = component.find("launchable")
    check(launchable is not None and launchable.get("type") == "desktop-id",
          "no desktop-id launchable")
    installed(prefix, f"share/applications/{launchable.text.strip()}")
    binaries = [b.text for b in component.findall("provides/binary")]
    check(binaries == [BINARY], f"provides binaries {binaries}")
    installed(prefix, f"bin/{BINARY}")


def check_deb(cpack, config, out):
    need("dpkg-deb", "dpkg-shlibdeps")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    result = run([cpack, "-G", "DEB", "--config", config, "-B", out])
    check(result.returncode == 0, "cpack failed")
    packages = glob.glob(os.path.join(out, "*.deb"))
    check(len(packages) == 1, f"expected one package, found {packages}")
    deb = packages[0]

    def field(name):
        return subprocess.run(["dpkg-deb", "-f", deb, name], stdout=subprocess.PIPE, text=True,
                              check=True).stdout.strip()

    arch = subprocess.run(["dpkg", "--print-architecture"], stdout=subprocess.PIPE, text=True,
                          check=True).stdout.strip()
    run(["dpkg-deb", "-I", deb])
    check(field("Package") == "tervalo", f"Package: {field('Package')}")
    check(field("Section") == "electronics", f"Section: {field('Section')}")
    check(field("Architecture") == arch, f"Architecture: {field('Architecture')}")
    check(field("Maintainer"), "no Maintainer")
    check(field("Description"), "no Description")
    depends = [d.strip().split()[0] for d in field("Depends").split(",") if d.strip()]
    for package in ("libqt6core6", "libqt6gui6", "libqt6widgets6", "libqt6serialport6", "libc6"):
        check(package in depends, f"Depends lacks {package}: {depends}")

    listing = run(["dpkg-deb", "-c", deb]).stdout.splitlines()
    files = {line.split()[-1] for line in listing if line.startswith("-")}
    executables = {line.split()[-1] for line in listing if line.startswith("-rwxr-xr-x")}
    for relative in (f"bin/{BINARY}", DESKTOP, ICON_PNG, ICON_SVG, METAINFO):
        check(f"./usr/{relative}" in files, f"the package lacks /usr/{relative}")
    for binary in (BINARY, SWITCH):
        check(f"./usr/bin/{binary}" in executables, f"/usr/bin/{binary} is not in it, mode 755")
    check(not any(SIMULATOR in f for f in files), "the simulator is in the package")
    outside = [f for f in files if not f.startswith("./usr/")]
    check(not outside, f"files outside /usr: {outside}")

    # Unpacked, for running the packaged binary.
    root = os.path.join(out, "root")
    check(run(["dpkg-deb", "-x", deb, root]).returncode == 0, "dpkg-deb -x failed")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("what", choices=("desktop", "metainfo", "deb"))
    parser.add_argument("--prefix")
    parser.add_argument("--cpack")
    parser.add_argument("--config")
    parser.add_argument("--out")
    args = parser.parse_args()
    try:
        if args.what == "desktop":
            check_desktop(args.prefix)
        elif args.what == "metainfo":
            check_metainfo(args.prefix)
        else:
            check_deb(args.cpack, args.config, args.out)
    except Failure as failure:
        print(f"FAILED: {failure}")
        return 1
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
