"""Alembic, driven from the board's own settings (no alembic.ini to keep in step)."""
import os

from alembic import command
from alembic.config import Config
from sqlalchemy import create_engine, inspect, select
from sqlalchemy.pool import NullPool

from . import pg  # noqa: F401  (postgresql+psycopg:// URLs)
from . import store
from .db import bests_rule

HERE = os.path.dirname(os.path.abspath(__file__))


def alembic_config(settings):
    config = Config()
    config.set_main_option("script_location", os.path.join(HERE, "migrations"))
    # ConfigParser would read a % in a password as interpolation.
    config.set_main_option("sqlalchemy.url", settings.database_url.replace("%", "%%"))
    return config


def upgrade(settings, revision="head"):
    if settings.database_url.startswith("sqlite:///"):
        os.makedirs(os.path.abspath(settings.data), exist_ok=True)
    command.upgrade(alembic_config(settings), revision)
    engine = create_engine(settings.database_url, future=True, poolclass=NullPool)
    try:
        if inspect(engine).has_table("bests_rule"):
            with engine.connect() as conn:
                built = conn.execute(select(bests_rule.c.rule)).scalar()
            if built != store.rule(settings):
                # A board older than the best table, or one started with
                # another rule of what counts: its boards as they now stand.
                rebuild(settings, engine)
    finally:
        engine.dispose()


def rebuild(settings, engine=None):
    """The best table built again from the runs; returns its rows."""
    own = engine is None
    engine = engine or create_engine(settings.database_url, future=True, poolclass=NullPool)
    try:
        with engine.begin() as conn:
            return store.rebuild_bests(conn, settings)
    finally:
        if own:
            engine.dispose()
