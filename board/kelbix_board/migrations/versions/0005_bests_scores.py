"""The rows of each board per score, so that a rank costs the same deep in a board as at its top.

Revision ID: 0005_bests_scores
Revises: 0004_bests
"""
from alembic import op
import sqlalchemy as sa

revision = "0005_bests_scores"
down_revision = "0004_bests"
branch_labels = None
depends_on = None


def upgrade():
    op.create_table(
        "bests_scores",
        sa.Column("period", sa.String(8), primary_key=True),
        sa.Column("start", sa.DateTime, primary_key=True),
        sa.Column("score", sa.BigInteger, primary_key=True),
        sa.Column("n", sa.Integer, nullable=False),
    )
    op.execute("INSERT INTO bests_scores (period, start, score, n) "
               "SELECT period, start, score, count(*) FROM bests GROUP BY period, start, score")


def downgrade():
    op.drop_table("bests_scores")
