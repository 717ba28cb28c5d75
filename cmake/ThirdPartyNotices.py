#!/usr/bin/env python3
"""Writes the bundle's ThirdPartyNotices.txt from what the programs really load.

The files are the programs' NEEDED closure (as the loader resolves it, through ldd), the Qt plugins Qt opens at run
time (every plugin folder but the designer's and the QML tooling's), GIO's modules when anything loaded links libgio
(GIO opens every module of its modules folder, pkg-config gio-2.0's giomoduledir, to pick a GSettings backend), the QML modules the application imports (found
by qmlimportscanner, with every module beneath their top-level folders) with their closure, and the fonts the application asks fontconfig for. Each file is resolved
and looked up with dpkg -S, also under its /usr/lib or /lib twin (usrmerge). Every package is listed with its version,
the licence names of a machine-readable copyright file, the path of /usr/share/doc/<package>/copyright and its text;
then the notices of anything else shipped (rule data). A file that belongs to no package and has no entry in the
local notices list fails the build.
"""

import argparse
import hashlib
import json
import os
import re
import subprocess
import sys


def run(command, check=True):
    result = subprocess.run(command, capture_output=True, text=True)
    if check and result.returncode != 0:
        sys.exit(f"ThirdPartyNotices: {' '.join(command)} failed: {result.stderr.strip()}")
    return result


def closure(path):
    """The shared objects the loader maps for `path`, itself included."""
    found = {path}
    output = run(["ldd", path], check=False).stdout
    for line in output.splitlines():
        match = re.search(r"=>\s*(/\S+)\s*\(", line) or re.match(r"\s*(/\S+)\s*\(", line)
        if match:
            found.add(match.group(1))
        elif "not found" in line:
            sys.exit(f"ThirdPartyNotices: {path} needs a library the loader cannot find: {line.strip()}")
    return found


def twins(path):
    """The path, its resolved form and their usrmerge twins, in that order."""
    names = [path, os.path.realpath(path)]
    for name in list(names):
        if name.startswith("/usr/lib/"):
            names.append(name[len("/usr"):])
        elif name.startswith("/lib/") or name.startswith("/lib64/"):
            names.append("/usr" + name)
    seen = []
    for name in names:
        if name not in seen:
            seen.append(name)
    return seen


def owners(paths):
    """Package of each path (dpkg -S), or none."""
    result = {}
    candidates = {path: twins(path) for path in paths}
    every = sorted({name for names in candidates.values() for name in names})
    found = {}
    for start in range(0, len(every), 200):
        output = run(["dpkg", "-S"] + every[start:start + 200], check=False).stdout
        for line in output.splitlines():
            if ": " not in line:
                continue
            packages, name = line.split(": ", 1)
            if name in every and not packages.startswith("diversion"):
                found[name] = packages.split(",")[0].strip().split(":")[0]
    for path, names in candidates.items():
        result[path] = next((found[name] for name in names if name in found), None)
    return result


def versions(packages):
    output = run(["dpkg-query", "-W", "-f=${Package}\t${Version}\n"] + sorted(packages)).stdout
    return dict(line.split("\t", 1) for line in output.splitlines() if "\t" in line)


def licences(text):
    """The licence names of a machine-readable copyright file, in order of first use; none for another form."""
    if not text.startswith("Format:") or "copyright-format" not in text.splitlines()[0]:
        return []
    names = []
    for line in text.splitlines():
        match = re.match(r"License:\s*(\S.*)$", line)
        if match and match.group(1).strip() not in names:
            names.append(match.group(1).strip())
    return names


def local_entries(path):
    """Our own notice entries: lines "<file> | <name> | <licence text file>" ('#' starts a comment)."""
    entries = {}
    if path and os.path.exists(path):
        for line in open(path, encoding="utf-8"):
            line = line.split("#", 1)[0].strip()
            if line:
                file, name, licence = (part.strip() for part in line.split("|"))
                entries[os.path.realpath(file)] = (name, licence)
    return entries


def qml_plugins(scanner, roots, import_path):
    """The plugins of every QML module under the top-level folders of the modules the application imports: a
    module's own imports (QtQml's WorkerScript) and the Controls style chosen at run time all lie beneath them."""
    tops = set()
    for root in roots:
        output = run([scanner, "-rootPath", root, "-importPath", import_path]).stdout
        for module in json.loads(output):
            relative = module.get("relativePath") or module.get("name", "").replace(".", "/")
            if relative and module.get("type") == "module":
                tops.add(relative.split("/")[0])
    plugins = set()
    for top in sorted(tops):
        for folder, _, names in os.walk(os.path.join(import_path, top)):
            plugins |= {os.path.join(folder, name) for name in names if name.endswith(".so")}
    return plugins


def qt_plugins(folder):
    found = set()
    for category in sorted(os.listdir(folder)):
        if category in ("designer", "qmltooling"):
            continue
        for name in sorted(os.listdir(os.path.join(folder, category))):
            if name.endswith(".so"):
                found.add(os.path.join(folder, category, name))
    return found


def gio_modules(loaded):
    """The modules GIO maps at run time (its GSettings backends, dconf's among them) when a loaded object links
    libgio: they are in no NEEDED list, so the closure alone misses them."""
    if not any(os.path.basename(path).startswith("libgio-2.0.so") for path in loaded):
        return set()
    folder = run(["pkg-config", "--variable=giomoduledir", "gio-2.0"], check=False).stdout.strip()
    if not folder or not os.path.isdir(folder):
        sys.exit("ThirdPartyNotices: a program links libgio, but pkg-config gio-2.0 names no giomoduledir")
    return {os.path.join(folder, name) for name in sorted(os.listdir(folder)) if name.endswith(".so")}


def fonts(families):
    found = set()
    for family in families:
        output = run(["fc-match", "-f", "%{file}", family], check=False).stdout.strip()
        if output:
            found.add(output)
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--output", required=True)
    parser.add_argument("--program", action="append", default=[])
    parser.add_argument("--qt-plugins", required=True)
    parser.add_argument("--qml-scanner", required=True)
    parser.add_argument("--qml-import-path", required=True)
    parser.add_argument("--qml-root", action="append", default=[])
    parser.add_argument("--font", action="append", default=[])
    parser.add_argument("--local", default="")
    parser.add_argument("--extra", action="append", default=[], help="<title>=<licence text file>")
    args = parser.parse_args()

    loaded = set()
    programs = {os.path.realpath(p) for p in args.program}
    for start in sorted(programs | qt_plugins(args.qt_plugins) |
                        qml_plugins(args.qml_scanner, args.qml_root, args.qml_import_path)):
        loaded |= closure(start)
    for module in sorted(gio_modules(loaded)):
        loaded |= closure(module)
    loaded -= programs
    files = {os.path.realpath(path) for path in loaded} | {os.path.realpath(f) for f in fonts(args.font)}

    local = local_entries(args.local)
    package_of = owners(sorted(files - set(local)))
    unowned = sorted(path for path, package in package_of.items() if package is None)
    if unowned:
        sys.exit("ThirdPartyNotices: no package and no notice entry for:\n  " + "\n  ".join(unowned))

    by_package = {}
    for path, package in package_of.items():
        by_package.setdefault(package, []).append(path)
    version_of = versions(by_package)

    out = ["托维 · 软件与数据来源 / Third-party notices",
           "",
           "本文件在构建时生成：列出 TovekMac 与 TovekCore 运行时加载的每个库（含 Qt 在运行时打开的 QML 模块与插件、GIO 的模块）",
           "和 App 使用的字体所属的 Debian 软件包、版本、许可名称与版权文件全文，其后是随附的其他数据的说明。",
           "Generated at build time from the libraries TovekMac and TovekCore load, Qt's run-time QML modules and",
           "plugins, GIO's modules, and the fonts the application uses; each with its Debian package, version, licences and copyright.",
           ""]
    texts = {}
    for package in sorted(by_package):
        copyright_path = f"/usr/share/doc/{package}/copyright"
        try:
            text = open(copyright_path, encoding="utf-8", errors="replace").read()
        except OSError:
            sys.exit(f"ThirdPartyNotices: {package} has no {copyright_path}")
        names = licences(text)
        out.append("=" * 78)
        out.append(f"Package: {package}")
        out.append(f"Version: {version_of.get(package, '?')}")
        out.append("Licences: " + ("; ".join(names) if names else "see the copyright file"))
        out.append(f"Copyright file: {copyright_path}")
        for path in sorted(by_package[package]):
            out.append(f"File: {path}")
        digest = hashlib.sha256(text.encode()).hexdigest()
        out.append("")
        if digest in texts:
            out.append(f"(Copyright text: as for {texts[digest]} above.)")
        else:
            texts[digest] = package
            out.append(text.rstrip("\n"))
        out.append("")

    for path, (name, licence) in sorted(local.items()):
        out += ["=" * 78, f"Component: {name}", f"File: {path}", "", open(licence, encoding="utf-8").read().rstrip(), ""]
    for extra in args.extra:
        title, licence = extra.split("=", 1)
        out += ["=" * 78, f"Data: {title}", "", open(licence, encoding="utf-8").read().rstrip(), ""]

    os.makedirs(os.path.dirname(args.output), exist_ok=True)
    temporary = args.output + ".part"
    with open(temporary, "w", encoding="utf-8") as file:
        file.write("\n".join(out) + "\n")
    os.replace(temporary, args.output)


if __name__ == "__main__":
    main()
