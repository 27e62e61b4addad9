"""Alembic, driven from the board's own settings (no alembic.ini to keep in step)."""
import os

from alembic import command
from alembic.config import Config

from . import pg  # noqa: F401  (postgresql+psycopg:// URLs)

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
