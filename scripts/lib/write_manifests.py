#!/usr/bin/env python3
"""Writes the package managers' manifests of one Windows release: scoop's app manifest and
winget's three manifests (version, installer, default locale). scripts/package runs it.

  write_manifests.py --version V --home URL --zip NAME --sha256 HEX --programs TARGET...
                     --scoop FILE --winget DIR

The zip is published as <home>/releases/download/v<version>/<zip>; its top folder is
vexlan-presence, which holds <target>.exe for each program.
"""

import argparse
import json
import os

IDENTIFIER = "VexlanPresence.VexlanPresence"
DESCRIPTION = "Shows a vexlan character's status in Discord Rich Presence"
TOP = "vexlan-presence"
WINGET_MANIFEST_VERSION = "1.6.0"

# scoop links presence.json into each version's folder from its persist folder. The program saves
# the file by replacing it, which cuts that link, so the newest presence.json of the app's other
# version folders is carried into the persist folder first; without any, an empty settings object
# stands in, because scoop makes a folder of a persisted name that exists nowhere.
SCOOP_PRE_INSTALL = [
    "$newest = Get-ChildItem \"$dir\\..\\*\\presence.json\" -ErrorAction SilentlyContinue |"
    " Where-Object { $_.DirectoryName -ne $dir } | Sort-Object LastWriteTime | Select-Object -Last 1",
    "$kept = \"$persist_dir\\presence.json\"",
    "if ($newest -and (!(Test-Path $kept) -or $newest.LastWriteTime -gt (Get-Item $kept).LastWriteTime)) {"
    " New-Item -ItemType Directory -Force $persist_dir | Out-Null; Copy-Item $newest.FullName $kept -Force }",
    "if (!(Test-Path $kept)) { Set-Content -Encoding Ascii \"$dir\\presence.json\" '{}' }",
]


def yaml_lines(fields, indent=""):
    """Flat YAML from (key, value) pairs; a value is a string (JSON-quoted, which YAML reads as
    is), or a list of dicts of strings."""
    lines = []
    for key, value in fields:
        if isinstance(value, list):
            lines.append("%s%s:" % (indent, key))
            for item in value:
                first = True
                for k, v in item.items():
                    lines.append("%s%s%s: %s" % (indent, "  - " if first else "    ", k, json.dumps(v)))
                    first = False
        else:
            lines.append("%s%s: %s" % (indent, key, json.dumps(value)))
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", required=True)
    parser.add_argument("--home", required=True)
    parser.add_argument("--zip", required=True)
    parser.add_argument("--sha256", required=True)
    parser.add_argument("--programs", nargs="+", required=True)
    parser.add_argument("--scoop", required=True)
    parser.add_argument("--winget", required=True)
    options = parser.parse_args()
    url = "%s/releases/download/v%s/%s" % (options.home, options.version, options.zip)

    scoop = {
        "version": options.version,
        "description": DESCRIPTION,
        "homepage": options.home,
        "license": "MIT",
        "architecture": {"64bit": {"url": url, "hash": options.sha256.lower()}},
        "extract_dir": TOP,
        "bin": [program + ".exe" for program in options.programs],
        "persist": "presence.json",
        "pre_install": SCOOP_PRE_INSTALL,
    }
    with open(options.scoop, "w") as f:
        json.dump(scoop, f, indent=4)
        f.write("\n")

    common = [("PackageIdentifier", IDENTIFIER), ("PackageVersion", options.version)]
    tail = [("ManifestVersion", WINGET_MANIFEST_VERSION)]
    files = {
        IDENTIFIER + ".yaml": common + [("DefaultLocale", "en-US"), ("ManifestType", "version")] + tail,
        IDENTIFIER + ".installer.yaml": common + [
            ("InstallerType", "zip"),
            ("NestedInstallerType", "portable"),
            ("NestedInstallerFiles", [{"RelativeFilePath": "%s\\%s.exe" % (TOP, program),
                                       "PortableCommandAlias": program} for program in options.programs]),
            ("Installers", [{"Architecture": "x64", "InstallerUrl": url,
                             "InstallerSha256": options.sha256.upper()}]),
            ("ManifestType", "installer")] + tail,
        IDENTIFIER + ".locale.en-US.yaml": common + [
            ("PackageLocale", "en-US"),
            ("Publisher", "the vexlan-presence authors"),
            ("PackageName", "vexlan-presence"),
            ("PackageUrl", options.home),
            ("License", "MIT"),
            ("ShortDescription", DESCRIPTION),
            ("ManifestType", "defaultLocale")] + tail,
    }
    os.makedirs(options.winget, exist_ok=True)
    for name, fields in files.items():
        with open(os.path.join(options.winget, name), "w") as f:
            f.write("# Made by scripts/package from the release's sums.\n")
            f.write("\n".join(yaml_lines(fields)) + "\n")


if __name__ == "__main__":
    main()
