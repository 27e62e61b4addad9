"""Each player's best game per board (all time, ISO week, day; UTC), the records feed, a player's runs.

Revision ID: 0004_bests
Revises: 0003_names

The rows are filled from the runs by the board's own rebuild once the tables
are up to date (migrate.upgrade), under the rule of the code that runs.
"""
from alembic import op
import sqlalchemy as sa

revision = "0004_bests"
down_revision = "0003_names"
branch_labels = None
depends_on = None


def upgrade():
    op.create_table(
        "bests",
        sa.Column("period", sa.String(8), primary_key=True),
        sa.Column("start", sa.DateTime, primary_key=True),
        sa.Column("name", sa.String(64), primary_key=True),
        sa.Column("score", sa.BigInteger, nullable=False),
        sa.Column("level", sa.Integer, nullable=False),
        sa.Column("wraps", sa.Integer, nullable=False),
        sa.Column("run_id", sa.Integer, sa.ForeignKey("runs.id"), nullable=False),
        sa.Column("game", sa.Integer, nullable=False),
        sa.Column("created_at", sa.DateTime, nullable=False),
        sa.Column("program", sa.String(64), nullable=False),
    )
    op.create_index("bests_rank", "bests", ["period", "start", sa.text("score DESC"), "created_at", "run_id"])
    op.create_index("bests_name", "bests", ["name"])
    op.create_index("bests_run", "bests", ["run_id"])
    op.create_table("bests_rule", sa.Column("rule", sa.String(32), primary_key=True))
    op.create_table(
        "records",
        sa.Column("run_id", sa.Integer, sa.ForeignKey("runs.id"), primary_key=True),
        sa.Column("game", sa.Integer, nullable=False),
        sa.Column("name", sa.String(64), nullable=False),
        sa.Column("score", sa.BigInteger, nullable=False),
        sa.Column("level", sa.Integer, nullable=False),
        sa.Column("at", sa.DateTime, nullable=False),
    )
    op.create_index("records_at", "records", ["at"])
    # A player's runs, newest first.
    op.create_index("runs_name", "runs", ["name", "id"])


def downgrade():
    op.drop_index("runs_name", "runs")
    op.drop_table("records")
    op.drop_table("bests_rule")
    op.drop_table("bests")
