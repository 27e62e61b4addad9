"""What a worker host needs, checked before the worker takes a run.

A worker that cannot verify must not start: it would take runs off the queue
and hand back refusals that are its host's fault, not the replay's.
"""
import importlib
import os
import shutil
import subprocess

from . import verifiers

BEHIND = "the database is behind this board code (kelbix-board migrate brings it up to date)"
PACKAGES = ("celery", "kombu", "redis", "sqlalchemy", "alembic")


def _first_line(data):
    lines = data.decode(errors="replace").strip().splitlines()
    return lines[0][:200] if lines else "no output"


def _packages(settings):
    needed = PACKAGES + (("psycopg",) if settings.database_url.startswith("postgresql") else ())
    found = []
    for name in needed:
        try:
            importlib.import_module(name)
        except ImportError as e:
            found.append(f"the Python package {name} is missing ({e})")
    return found


def _verifiers(settings):
    versions = verifiers.available(settings)
    if not versions:
        return [f"no verifier in {settings.verifiers_dir}: copy there the folder of every version the board "
                f"accepts"]
    found = []
    for version in versions:
        program = os.path.join(verifiers.folder_for(settings, version), verifiers.PROGRAM)
        try:
            # A missing library or a foreign build fails here, not on a player's run.
            done = subprocess.run([program, "--version"], cwd=os.path.dirname(program), stdin=subprocess.DEVNULL,
                                  capture_output=True, timeout=20)
        except (OSError, subprocess.TimeoutExpired) as e:
            found.append(f"{program} does not run: {e}")
            continue
        said = _first_line(done.stdout)
        if done.returncode != 0:
            found.append(f"{program} does not run (exit {done.returncode}): {_first_line(done.stderr)}")
        elif said != version:
            found.append(f"{program} says it is {said!r}, its folder says {version!r}")
    return found


def _sandbox(settings):
    if settings.sandbox != "bwrap":
        return []
    if not shutil.which("bwrap"):
        return ["bubblewrap (bwrap) is not installed"]
    try:
        done = subprocess.run(["bwrap", "--unshare-all", "--unshare-user", "--die-with-parent", "--ro-bind", "/", "/",
                               "--proc", "/proc", "--dev", "/dev", "true"],
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=20)
    except (OSError, subprocess.TimeoutExpired) as e:
        return [f"bubblewrap does not run: {e}"]
    if done.returncode != 0:
        return [f"bubblewrap cannot make its sandbox (unprivileged user namespaces?): {_first_line(done.stderr)}"]
    return []


def _database(settings):
    from alembic.runtime.migration import MigrationContext
    from alembic.script import ScriptDirectory

    from . import migrate
    from .db import describe_fault, make_engine
    script = ScriptDirectory.from_config(migrate.alembic_config(settings))
    head = script.get_current_head()
    engine = make_engine(settings, pooled=False)
    try:
        with engine.connect() as conn:
            current = MigrationContext.configure(conn).get_current_revision()
    except Exception as e:
        return [f"the database cannot be read: {describe_fault(e)}"]
    finally:
        engine.dispose()
    if current == head:
        return []
    if current is None or current in {r.revision for r in script.walk_revisions()}:
        # Behind this code: the web tier brings it up to date as it starts.
        return [BEHIND]
    return [f"the database is at revision {current}, this board code at {head}: run the same board code "
            f"on every machine (and kelbix-board migrate)"]


def problems(settings):
    """What keeps this host from verifying, one line each; empty when nothing does."""
    found = _packages(settings)
    if found:
        return found
    return _verifiers(settings) + _sandbox(settings) + _database(settings)
