"""The verifier installs the board keeps, one folder per program version.

<dir>/<version string>/ holds the game's binary and its content, e.g.
"kelbix 0.1.0/kelbix". A replay names the version that recorded it and only
that version's program may re-run it.
"""
import os

PROGRAM = "kelbix"


def folder_for(settings, version):
    """The install for version, or None. The version comes from a replay: it
    must name a folder directly under the verifiers folder, nothing else."""
    if not version or "/" in version or version in (".", "..") or "\0" in version:
        return None
    root = os.path.realpath(settings.verifiers_dir)
    folder = os.path.join(root, version)
    if os.path.dirname(os.path.realpath(folder)) != root:
        return None
    if not os.access(os.path.join(folder, PROGRAM), os.X_OK):
        return None
    return folder


def available(settings):
    root = settings.verifiers_dir
    try:
        names = sorted(os.listdir(root))
    except FileNotFoundError:
        return []
    return [n for n in names if folder_for(settings, n)]
