"""Whose run it is: keys, fingerprints, copies held, games counted once, names bound to keys.

Revision ID: 0003_names
Revises: 0002
"""
from alembic import op
import sqlalchemy as sa

revision = "0003_names"
down_revision = "0002"
branch_labels = None
depends_on = None

VERIFIED = sa.text("state = 'verified'")


def upgrade():
    with op.batch_alter_table("runs") as batch:
        batch.add_column(sa.Column("key", sa.String(64)))
        batch.add_column(sa.Column("fingerprint", sa.String(32)))
        batch.add_column(sa.Column("clock", sa.Boolean))
        batch.add_column(sa.Column("copy_of", sa.Integer))
        batch.add_column(sa.Column("held", sa.Boolean, nullable=False, server_default=sa.false()))
    op.create_index("runs_fingerprint", "runs", ["fingerprint"])
    op.create_index("runs_fingerprint_verified", "runs", ["fingerprint"], unique=True,
                    sqlite_where=VERIFIED, postgresql_where=VERIFIED)
    with op.batch_alter_table("games") as batch:
        batch.add_column(sa.Column("fingerprint", sa.String(32)))
        batch.add_column(sa.Column("opening", sa.String(32)))
        batch.add_column(sa.Column("counted", sa.Boolean, nullable=False, server_default=sa.true()))
    op.create_index("games_fingerprint", "games", ["fingerprint"])
    op.create_index("games_opening", "games", ["opening"])
    op.create_index("games_counted_once", "games", ["fingerprint"], unique=True,
                    sqlite_where=sa.text("counted"), postgresql_where=sa.text("counted"))
    op.create_table(
        "players",
        sa.Column("skeleton", sa.String(128), primary_key=True),
        sa.Column("name", sa.String(64), nullable=False),
        sa.Column("key", sa.String(64), nullable=False),
        sa.Column("run_id", sa.Integer, sa.ForeignKey("runs.id"), nullable=False),
        sa.Column("created_at", sa.DateTime, nullable=False),
    )
    op.create_index("players_key", "players", ["key"])


def downgrade():
    op.drop_table("players")
    op.drop_index("games_counted_once", "games")
    op.drop_index("games_opening", "games")
    op.drop_index("games_fingerprint", "games")
    with op.batch_alter_table("games") as batch:
        for column in ("counted", "opening", "fingerprint"):
            batch.drop_column(column)
    op.drop_index("runs_fingerprint_verified", "runs")
    op.drop_index("runs_fingerprint", "runs")
    with op.batch_alter_table("runs") as batch:
        for column in ("held", "copy_of", "clock", "fingerprint", "key"):
            batch.drop_column(column)
