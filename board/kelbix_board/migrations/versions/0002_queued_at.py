"""When a run was last sent to a queue, so a sweeper can send again what a broker lost.

Revision ID: 0002
Revises: 0001
"""
from alembic import op
import sqlalchemy as sa

revision = "0002"
down_revision = "0001"
branch_labels = None
depends_on = None


def upgrade():
    with op.batch_alter_table("runs") as batch:
        batch.add_column(sa.Column("queued_at", sa.DateTime))


def downgrade():
    with op.batch_alter_table("runs") as batch:
        batch.drop_column("queued_at")
