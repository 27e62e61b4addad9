"""Videos of verified runs: which exist, how often each was watched.

Revision ID: 0006_videos
Revises: 0005_bests_scores
"""
from alembic import op
import sqlalchemy as sa

revision = "0006_videos"
down_revision = "0005_bests_scores"
branch_labels = None
depends_on = None


def upgrade():
    op.create_table(
        "videos",
        sa.Column("run_id", sa.Integer, sa.ForeignKey("runs.id"), primary_key=True),
        sa.Column("state", sa.String(16), nullable=False),
        sa.Column("bytes", sa.BigInteger, nullable=False),
        sa.Column("views", sa.BigInteger, nullable=False),
        sa.Column("last_viewed", sa.DateTime),
        sa.Column("rendered_at", sa.DateTime),
        sa.Column("claimed_at", sa.DateTime),
        sa.Column("reason", sa.Text),
    )
    op.create_index("videos_state_views", "videos", ["state", "views"])


def downgrade():
    op.drop_index("videos_state_views", "videos")
    op.drop_table("videos")
