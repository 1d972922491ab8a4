#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""What installing and packaging deliver.

    check_install.py desktop  --prefix DIR      the desktop entry and the icons
    check_install.py metainfo --prefix DIR --source SRC --version V
                                                the AppStream metadata and its release
    check_install.py files    --prefix DIR      every installed file in its place, none else
    check_install.py man      --prefix DIR      a manual page for every program, no warnings
    check_install.py deb --cpack CPACK --config CPackConfig.cmake --out DIR [--own-install D]
                                                builds the Debian package, checks its fields and
                                                unpacks it into DIR/root (a scratch root)
    check_install.py debfiles --out DIR --source SRC --version V
                                                the package's files: places, modes, owners, the
                                                copyright file and the changelog
    check_install.py lintian --out DIR          lintian on the package: no error, no warning
    check_install.py uninstall --cmake CMAKE --build BUILD --source SRC --out DIR [--config C]
                                                installs into prefixes under DIR and runs the
                                                README's uninstall recipe: exactly the install's
                                                files and folders go, and the build's own
                                                install_manifest.txt is never touched

Exit status: 0 passed, 1 failed, 77 skipped (a tool is missing).
"""

import argparse
import configparser
import glob
import gzip
import os
import re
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

# What is installed, below the prefix (/usr in the package). This is the one list to change when
# a file is added or moved; every check below takes its places from here.
PROGRAMS = (BINARY, "tervalo-switch", "tervalo-mqtt")  # each with its manual page in section 1
ICON_SIZES = (16, 22, 24, 32, 48, 64, 128, 256)
DESKTOP = f"share/applications/{APP_ID}.desktop"
ICON_SVG = f"share/icons/hicolor/scalable/apps/{APP_ID}.svg"
METAINFO = f"share/metainfo/{APP_ID}.metainfo.xml"
DOC = "share/doc/tervalo"
# The MQTT bridge's service, one instance per port.
UNIT = "lib/systemd/system/tervalo-mqtt@.service"
# What the window loads once it shares its port.
SHARING_MODULE = "lib/tervalo/modules/tervalo-sharing.so"


def icon_png(size):
    return f"share/icons/hicolor/{size}x{size}/apps/{APP_ID}.png"


def man_page(program):
    return f"share/man/man1/{program}.1.gz"


INSTALLED = ([f"bin/{p}" for p in PROGRAMS] + [man_page(p) for p in PROGRAMS] +
             [DESKTOP, METAINFO, ICON_SVG, UNIT, SHARING_MODULE] +
             [icon_png(n) for n in ICON_SIZES])
# `cmake --install` also installs the simulator; the package leaves it out and adds what Debian
# asks of a package.
INSTALLED_ONLY = [f"bin/{SIMULATOR}"]
PACKAGE_ONLY = [f"{DOC}/copyright", f"{DOC}/changelog.Debian.gz",
                "share/lintian/overrides/tervalo"]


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

    for wanted in ICON_SIZES:
        size = png_size(installed(prefix, icon_png(wanted)))
        check(size == (wanted, wanted), f"the {wanted}x{wanted} icon is {size[0]}x{size[1]}")
    svg = ElementTree.parse(installed(prefix, ICON_SVG)).getroot()
    check(svg.tag == "{http://www.w3.org/2000/svg}svg", "the scalable icon is not SVG")


def changelog_release(source):
    """The version and date (YYYY-MM-DD) of the latest entry of the Debian changelog."""
    with open(os.path.join(source, "packaging", "changelog"), encoding="utf-8") as f:
        text = f.read()
    head = re.match(r"tervalo \(([^)]+)\) [a-z-]+; urgency=\w+\n", text)
    check(head, "packaging/changelog does not start with an entry line")
    trailer = re.search(r"^ -- .+ <.+>  (\w{3}, \d\d \w{3} \d{4} [\d:]{8} [+-]\d{4})$", text,
                        re.MULTILINE)
    check(trailer, "packaging/changelog has no trailer line")
    date = subprocess.run(["date", "-u", "-d", trailer.group(1), "+%Y-%m-%d"],
                          stdout=subprocess.PIPE, text=True, check=True).stdout.strip()
    return head.group(1), date


def check_metainfo(prefix, source, version):
    need("appstreamcli")
    metainfo = installed(prefix, METAINFO)
    result = run(["appstreamcli", "validate", "--pedantic", "--no-net", "--explain", metainfo])
    check(result.returncode == 0, "appstreamcli validate failed")
    # The id keeps its capital letter: the desktop entry's name is in use.
    notes = re.findall(r"^[EWIP]: .*$", result.stdout, re.MULTILINE)
    check(len(notes) == 1 and notes[0].startswith("P: ") and
          " cid-contains-uppercase-letter " in notes[0],
          f"appstreamcli notes more than the capital letter of the id: {notes}")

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
    check(component.findtext("project_license") == "MIT", "project_license is not MIT")
    check(component.findtext("metadata_license"), "no metadata_license")
    check(component.findtext("developer_name"), "no developer_name")
    check(component.findtext("screenshots/screenshot/caption"), "the screenshot has no caption")
    image = component.findtext("screenshots/screenshot/image", "")
    check(image.endswith("/docs/screenshot.png") and
          os.path.isfile(os.path.join(source, "docs", "screenshot.png")),
          f"the screenshot is not the one in the repository: {image}")
    # The newest release is this version, on the date of the changelog's latest entry.
    releases = component.findall("releases/release")
    check(releases, "no releases")
    deb_version, date = changelog_release(source)
    check(releases[0].get("version") == version,
          f"the newest release is {releases[0].get('version')}, the version is {version}")
    check(releases[0].get("date") == date,
          f"the newest release is dated {releases[0].get('date')}, the changelog {date}")
    check(deb_version.rsplit("-", 1)[0] == version,
          f"the changelog's latest entry is {deb_version}, the version is {version}")


def tree_files(root):
    """Every file and link below root, as paths relative to it."""
    found = set()
    for top, _, files in os.walk(root):
        found |= {os.path.relpath(os.path.join(top, f), root) for f in files}
    return found


def check_unit(path, binary):
    """The bridge's service: an unprivileged user at the serial devices, hardened, its own
    configuration file per port, restarted after a crash only, starting `binary` (where the
    install put the program), serving its board to the group dialout in /run/tervalo."""
    values = {}
    section = None
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            if line.startswith("["):
                section = line.strip("[]")
                continue
            key, _, value = line.partition("=")
            values.setdefault((section, key), []).append(value)
    wanted = {("Service", "DynamicUser"): "yes", ("Service", "User"): "tervalo-mqtt",
              ("Service", "Group"): "dialout", ("Service", "RuntimeDirectory"): "tervalo",
              ("Service", "RuntimeDirectoryMode"): "1770",
              ("Service", "RuntimeDirectoryPreserve"): "yes",
              ("Service", "NoNewPrivileges"): "yes", ("Service", "ProtectSystem"): "strict",
              ("Service", "ProtectHome"): "yes", ("Service", "PrivateTmp"): "yes",
              ("Service", "Restart"): "on-failure", ("Install", "WantedBy"): "multi-user.target"}
    for key, value in wanted.items():
        check(values.get(key) == [value], f"the unit's {key[1]} is {values.get(key)}, not {value}")
    command = values.get(("Service", "ExecStart"), [""])[0].split()
    check(command[:1] == [binary] and "/etc/tervalo/mqtt-%i.conf" in command and
          "%i" in command, f"the unit starts {command}, not {binary}")
    check(" ".join(command).find("--shared-folder /run/tervalo") > 0,
          f"the unit does not serve in /run/tervalo: {command}")
    check(values.get(("Unit", "Documentation")) == ["man:tervalo-mqtt(1)"], "no Documentation")
    # systemd's own rating of the hardening: 2.0 or better (lower is better).
    if shutil.which("systemd-analyze"):
        result = subprocess.run(["systemd-analyze", "security", "--offline=true", "--threshold=20",
                                 "--no-pager", path], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)
        rating = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", result.stdout)
        print(f"systemd-analyze security: {rating.group(1) if rating else result.stdout}")
        check(result.returncode == 0 and rating and float(rating.group(1)) <= 2.0,
              f"the unit is rated {rating.group(1) if rating else '?'}, worse than 2.0")


def check_files(prefix):
    check_unit(installed(prefix, UNIT),
               os.path.join(os.path.abspath(prefix), "bin", "tervalo-mqtt"))
    found = tree_files(prefix)
    wanted = set(INSTALLED + INSTALLED_ONLY)
    check(found == wanted, f"installed but not expected: {sorted(found - wanted)}; "
                           f"expected but not installed: {sorted(wanted - found)}")


def check_man(prefix):
    need("man")
    pages = sorted(glob.glob(os.path.join(prefix, "share/man/man*/*")))
    check(pages, "no manual pages installed")
    for program in PROGRAMS:
        installed(prefix, man_page(program))
    env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80")
    for page in pages:
        result = subprocess.run(["man", "--warnings", "-l", page], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, env=env)
        print(f"$ man --warnings -l {page}\n{result.stderr}", end="")
        check(result.returncode == 0 and not result.stderr.strip(), f"{page} renders with warnings")
        program = os.path.basename(page).split(".")[0]
        name = re.search(r"^NAME\n\s+(\S+) - \S", result.stdout, re.MULTILINE)
        check(name and name.group(1) == program, f"{page} has no NAME line for {program}")


def check_deb(cpack, config, out, own_install):
    need("dpkg-deb", "dpkg-shlibdeps")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    # Through the test's own install script, whose manifests stay out of the build folder.
    projects = ["-D", f"CPACK_INSTALL_CMAKE_PROJECTS={own_install};Tervalo;ALL;/"] \
        if own_install else []
    result = run([cpack, "-G", "DEB", "--config", config, "-B", out, *projects])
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
    for package in ("libqt6core6", "libqt6gui6", "libqt6widgets6", "libqt6serialport6",
                    "libqt6network6", "libc6"):
        check(package in depends, f"Depends lacks {package}: {depends}")

    # Unpacked into a scratch root, never into the system: for the file checks and for running
    # the packaged binary.
    root = os.path.join(out, "root")
    check(run(["dpkg-deb", "-x", deb, root]).returncode == 0, "dpkg-deb -x failed")


def the_deb(out):
    packages = glob.glob(os.path.join(out, "*.deb"))
    check(len(packages) == 1, f"expected one package in {out}, found {packages}")
    return packages[0]


def gzip_header(path):
    """Compressed with -9n: no name, no time stamp, best compression."""
    with open(path, "rb") as f:
        head = f.read(10)
    check(head[:3] == b"\x1f\x8b\x08", f"{path} is not gzip")
    flags, mtime, extra = head[3], struct.unpack("<I", head[4:8])[0], head[8]
    check(not flags & 0x08 and mtime == 0, f"{path} carries a file name or a time stamp")
    check(extra == 2, f"{path} is not compressed with -9")


def check_copyright(path, source):
    with open(path, encoding="utf-8") as f:
        paragraphs = [p for p in f.read().split("\n\n") if p.strip()]

    def fields(paragraph):
        return dict(re.findall(r"^([\w-]+): ?(.*)$", paragraph, re.MULTILINE))

    header = fields(paragraphs[0])
    check(header.get("Format") ==
          "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/",
          "the copyright file is not in the machine-readable format")
    check(header.get("Upstream-Name") == "Tervalo", "no Upstream-Name")
    stanzas = [fields(p) for p in paragraphs[1:]]
    files = [s for s in stanzas if "Files" in s]
    check(files and files[0]["Files"] == "*" and files[0].get("License") == "MIT" and
          "The Tervalo developers" in files[0].get("Copyright", ""),
          "the copyright file does not give every file to the Tervalo developers under MIT")
    # Each licence named is given in full, or points at its common-licenses file.
    texts = {p.split("\n")[0][len("License: "):]: p for p in paragraphs[1:]
             if p.startswith("License: ")}
    for stanza, paragraph in zip(stanzas, paragraphs[1:]):
        if "Files" not in stanza:
            continue
        licence = stanza.get("License", "")
        body = paragraph.split("License: " + licence, 1)[1]
        check(licence in texts or "/usr/share/common-licenses/" in body,
              f"the licence {licence!r} of {stanza['Files']} is not given")
    # The MIT text is that of LICENSE, word for word.
    with open(os.path.join(source, "LICENSE"), encoding="utf-8") as f:
        licence_text = f.read().split("\n\n", 2)[2].split()
    given = [w for w in texts["MIT"].split("\n", 1)[1].split() if w != "."]
    check(given == licence_text, "the MIT text in the copyright file differs from LICENSE")


def check_debfiles(out, source, version):
    need("dpkg-deb", "file")
    deb = the_deb(out)
    deb_version, _ = changelog_release(source)
    field = subprocess.run(["dpkg-deb", "-f", deb, "Version"], stdout=subprocess.PIPE, text=True,
                           check=True).stdout.strip()
    check(field == deb_version, f"Version: {field}, the changelog's latest entry {deb_version}")
    check(deb_version.rsplit("-", 1)[0] == version, f"the package version {deb_version} is not "
                                                    f"of version {version}")

    listing = run(["dpkg-deb", "-c", deb]).stdout.splitlines()
    entries = {}
    for line in listing:
        mode, owner, _, _, _, name = line.split(None, 5)
        entries[name] = (mode, owner)
    wanted = {f"./usr/{f}" for f in INSTALLED + PACKAGE_ONLY}
    files = {n for n, (mode, _) in entries.items() if not mode.startswith("d")}
    check(files == wanted, f"packaged but not expected: {sorted(files - wanted)}; "
                           f"expected but not packaged: {sorted(wanted - files)}")
    executables = {f"./usr/bin/{p}" for p in PROGRAMS}
    for name, (mode, owner) in sorted(entries.items()):
        check(owner == "root/root", f"{name} belongs to {owner}")
        if mode.startswith("d"):
            check(mode == "drwxr-xr-x", f"{name} is {mode}")
            check(any(f.startswith(name) for f in files), f"{name} is an empty folder")
        else:
            expected = "-rwxr-xr-x" if name in executables else "-rw-r--r--"
            check(mode == expected, f"{name} is {mode}, should be {expected}")

    # The unpacked files themselves.
    root = os.path.join(out, "root")
    check(sorted(tree_files(root)) == sorted(f[2:] for f in wanted),
          "the unpacked tree differs from the package's listing")
    usr = os.path.join(root, "usr")
    for program in PROGRAMS:
        result = run(["file", "-b", os.path.join(usr, "bin", program)])
        check("ELF" in result.stdout and "stripped" in result.stdout and
              "not stripped" not in result.stdout, f"/usr/bin/{program} is not a stripped ELF")
        gzip_header(os.path.join(usr, man_page(program)))
    changelog = os.path.join(usr, DOC, "changelog.Debian.gz")
    gzip_header(changelog)
    with gzip.open(changelog, "rt", encoding="utf-8") as f:
        check(f.readline().startswith(f"tervalo ({deb_version}) "),
              "changelog.Debian.gz does not start with this version's entry")
    check_copyright(os.path.join(usr, DOC, "copyright"), source)
    check_unit(os.path.join(usr, UNIT), "/usr/bin/tervalo-mqtt")
    for size in ICON_SIZES:
        got = png_size(os.path.join(usr, icon_png(size)))
        check(got == (size, size), f"the {size}x{size} icon is {got[0]}x{got[1]}")


def check_lintian(out):
    need("lintian")
    deb = the_deb(out)
    # Overrides come from the package itself (/usr/share/lintian/overrides/tervalo). Infos and
    # pedantic notes are shown for the record; among them an override that no longer matches
    # anything, which must go.
    result = run(["lintian", "--display-info", "--pedantic", "--show-overrides",
                  "--tag-display-limit", "0", deb])
    tags = re.findall(r"^([EWIXPO]): tervalo[^:]*: ([\w-]+)", result.stdout, re.MULTILINE)
    failing = [t for t in tags if t[0] in "EW" or t[1] in ("unused-override",
                                                              "mismatched-override")]
    check(not failing, f"lintian: {failing}")
    check(result.returncode == 0, "lintian failed")


def readme_uninstall(source):
    """The shell lines of the README's uninstall recipe, as printed."""
    with open(os.path.join(source, "README.md"), encoding="utf-8") as f:
        text = f.read()
    section = re.search(r"^## Uninstalling\n(.*?)(?=^## |\Z)", text, re.MULTILINE | re.DOTALL)
    check(section, "the README has no section 'Uninstalling'")
    lines = []
    fenced = False
    for line in section.group(1).splitlines():
        if line.startswith("```"):
            fenced = not fenced
        elif (fenced or line.startswith("    ")) and "install_manifest.txt" in line:
            lines.append(line if fenced else line[4:])
    check(lines, "the README's uninstall section shows no command reading install_manifest.txt")
    return lines


def tree(root):
    """Every folder and file below root, folders with a trailing slash."""
    found = set()
    for top, dirs, files in os.walk(root):
        found |= {os.path.relpath(os.path.join(top, d), root) + "/" for d in dirs}
        found |= {os.path.relpath(os.path.join(top, f), root) for f in files}
    return found


def check_uninstall(cmake, build, source, out, config):
    recipe = readme_uninstall(source)
    print("the README's recipe:\n" + "\n".join("    " + line for line in recipe))
    shutil.rmtree(out, ignore_errors=True)
    # The recipe as a person runs it, sudo included; the tests already run as the owner.
    shims = os.path.join(out, "shims")
    os.makedirs(shims)
    with open(os.path.join(shims, "sudo"), "w", encoding="utf-8") as f:
        f.write('#!/bin/sh\nexec "$@"\n')
    os.chmod(os.path.join(shims, "sudo"), 0o755)
    env = dict(os.environ, PATH=shims + os.pathsep + os.environ.get("PATH", ""))

    users_manifest = os.path.join(build, "install_manifest.txt")

    def manifest_state():
        if not os.path.exists(users_manifest):
            return None
        with open(users_manifest, "rb") as f:
            return f.read(), os.stat(users_manifest).st_mtime_ns

    before_tests = manifest_state()
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "install_prefix.cmake")
    # A prefix the install makes, and one with folders (and a file) of its own beforehand.
    cases = {"fresh": set(), "lived_in": {"bin/", "lib/", "share/", "share/man/",
                                          "share/man/man1/", "share/notes.txt"}}
    for name, there in cases.items():
        work = os.path.join(out, name)
        prefix = os.path.join(work, "prefix")
        os.makedirs(work)
        for entry in sorted(there):
            path = os.path.join(prefix, entry)
            if entry.endswith("/"):
                os.makedirs(path)
            else:
                with open(path, "w", encoding="utf-8") as f:
                    f.write("not Tervalo's\n")
        # Installed twice, as after a rebuild: the second install still lists the folders the
        # first one made.
        for _ in range(2):
            result = run([cmake, "-D", f"BUILD_DIR={build}", "-D", f"PREFIX={prefix}", "-D",
                          f"OWN_DIR={os.path.join(work, 'build')}", "-D", f"CONFIG={config or ''}",
                          "-D", "KEEP_PREFIX=ON", "-P", script])
            check(result.returncode == 0, f"installing into {prefix} failed")
        check(tree_files(prefix) - {e for e in there if not e.endswith("/")} ==
              set(INSTALLED + INSTALLED_ONLY), f"{name}: the install is not complete")
        # The recipe from the folder above build/, where the README's user stands.
        for line in recipe:
            result = run(["bash", "-c", line], cwd=work, env=env)
            check(result.returncode == 0, f"{name}: the recipe failed: {line}")
        if there:
            left = tree(prefix)
            check(left == there, f"{name}: left behind: {sorted(left - there)}; "
                                 f"removed but not the install's: {sorted(there - left)}")
        else:
            check(not os.path.exists(prefix),
                  f"{name}: left behind: {sorted(tree(prefix)) if os.path.isdir(prefix) else prefix}")
    check(manifest_state() == before_tests,
          f"{users_manifest} was written by a test install")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("what", choices=("desktop", "metainfo", "files", "man", "deb", "debfiles",
                                         "lintian", "uninstall"))
    parser.add_argument("--prefix")
    parser.add_argument("--source")
    parser.add_argument("--version")
    parser.add_argument("--cpack")
    parser.add_argument("--config")
    parser.add_argument("--out")
    parser.add_argument("--cmake")
    parser.add_argument("--own-install")
    parser.add_argument("--build")
    parser.add_argument("--build-config")
    args = parser.parse_args()
    try:
        if args.what == "desktop":
            check_desktop(args.prefix)
        elif args.what == "metainfo":
            check_metainfo(args.prefix, args.source, args.version)
        elif args.what == "files":
            check_files(args.prefix)
        elif args.what == "man":
            check_man(args.prefix)
        elif args.what == "deb":
            check_deb(args.cpack, args.config, args.out, args.own_install)
        elif args.what == "debfiles":
            check_debfiles(args.out, args.source, args.version)
        elif args.what == "uninstall":
            check_uninstall(args.cmake, args.build, args.source, args.out, args.build_config)
        else:
            check_lintian(args.out)
    except Failure as failure:
        print(f"FAILED: {failure}")
        return 1
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
