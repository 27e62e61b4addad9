"""The verifier processes and their heartbeats: a claim is judged by its owner's life.

Revision ID: workers_heartbeat
Revises: 0005_bests_scores
"""
from alembic import op
import sqlalchemy as sa

revision = "workers_heartbeat"
down_revision = "0005_bests_scores"
branch_labels = None
depends_on = None


def upgrade():
    op.create_table(
        "workers",
        sa.Column("id", sa.String(128), primary_key=True),
        sa.Column("host", sa.String(64), nullable=False),
        sa.Column("boot", sa.String(64), nullable=False),
        sa.Column("pidns", sa.String(64), nullable=False),
        sa.Column("pid", sa.Integer, nullable=False),
        sa.Column("start", sa.String(32), nullable=False),
        sa.Column("versions", sa.Text, nullable=False),
        sa.Column("started_at", sa.DateTime, nullable=False),
        sa.Column("seen_at", sa.DateTime, nullable=False),
    )


def downgrade():
    op.drop_table("workers")
