"""Runs, their replays and the games in them.

Revision ID: 0001
Revises:
"""
from alembic import op
import sqlalchemy as sa

revision = "0001"
down_revision = None
branch_labels = None
depends_on = None


def upgrade():
    op.create_table(
        "replays",
        sa.Column("sha256", sa.String(64), primary_key=True),
        sa.Column("bytes", sa.LargeBinary, nullable=False),
        sa.Column("size", sa.Integer, nullable=False),
        sa.Column("created_at", sa.DateTime, nullable=False),
    )
    op.create_table(
        "runs",
        sa.Column("id", sa.Integer, primary_key=True, autoincrement=True),
        sa.Column("sha256", sa.String(64), sa.ForeignKey("replays.sha256"), nullable=False, unique=True),
        sa.Column("name", sa.String(64), nullable=False),
        sa.Column("client", sa.String(64), nullable=False),
        sa.Column("created_at", sa.DateTime, nullable=False),
        sa.Column("program", sa.String(64), nullable=False),
        sa.Column("header_frames", sa.BigInteger, nullable=False),
        sa.Column("header_end", sa.String(16), nullable=False),
        sa.Column("state", sa.String(16), nullable=False),
        sa.Column("attempt", sa.Integer, nullable=False),
        sa.Column("claimed_at", sa.DateTime),
        sa.Column("claimed_by", sa.String(128)),
        sa.Column("finished_at", sa.DateTime),
        sa.Column("reason", sa.Text),
        sa.Column("format", sa.Integer),
        sa.Column("seed", sa.BigInteger),
        sa.Column("frames", sa.BigInteger),
        sa.Column("end", sa.String(16)),
        sa.Column("pace", sa.Float),
        sa.Column("content", sa.Text),
        sa.Column("best_score", sa.BigInteger),
        sa.Column("best_level", sa.Integer),
        sa.Column("best_wraps", sa.Integer),
        sa.Column("hidden", sa.Boolean, nullable=False),
        sa.Column("hidden_reason", sa.Text),
        sa.CheckConstraint("state IN ('pending', 'verifying', 'verified', 'rejected')", name="runs_state_known"),
    )
    op.create_index("runs_state", "runs", ["state"])
    op.create_index("runs_client_created", "runs", ["client", "created_at"])
    op.create_index("runs_board", "runs", ["state", "hidden", "finished_at"])
    op.create_table(
        "games",
        sa.Column("run_id", sa.Integer, sa.ForeignKey("runs.id"), primary_key=True),
        sa.Column("idx", sa.Integer, primary_key=True),
        sa.Column("start_frame", sa.BigInteger, nullable=False),
        sa.Column("end_frame", sa.BigInteger, nullable=False),
        sa.Column("score", sa.BigInteger, nullable=False),
        sa.Column("level", sa.Integer, nullable=False),
        sa.Column("wraps", sa.Integer, nullable=False),
        sa.Column("lives", sa.Integer, nullable=False),
        sa.Column("end", sa.String(16), nullable=False),
    )


def downgrade():
    op.drop_table("games")
    op.drop_index("runs_board", "runs")
    op.drop_index("runs_client_created", "runs")
    op.drop_index("runs_state", "runs")
    op.drop_table("runs")
    op.drop_table("replays")
