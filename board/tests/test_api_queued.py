"""The API table again, on PostgreSQL with a queue worker on Redis: the two
setups answer the same, row for row."""
from queued import make_server, postgres  # noqa: F401  (fixtures: this module's board is the queued one)
from test_api import *  # noqa: F401,F403  (the table's tests, collected here once more)
