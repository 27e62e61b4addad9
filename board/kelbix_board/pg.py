"""PostgreSQL through psycopg 3 for SQLAlchemy 1.4: postgresql+psycopg://user@host:port/db.

SQLAlchemy 1.4 knows psycopg 2 only; psycopg 3 is the driver Debian keeps
current. This is the small part that differs, on top of SQLAlchemy's own
PostgreSQL dialect. Client-side binding (psycopg's ClientCursor) keeps the SQL
that reaches the server the same as with the older driver, so the dialect's
compiled statements need nothing else. Only the types the board uses are
exercised: integers, text, timestamps, floats, booleans and bytea.
"""
from sqlalchemy.dialects import registry
from sqlalchemy.dialects.postgresql.base import PGDialect


class PGDialect_psycopg(PGDialect):
    driver = "psycopg"
    supports_statement_cache = True
    supports_unicode_statements = True
    supports_unicode_binds = True
    default_paramstyle = "pyformat"
    # psycopg 3 adds up executemany's row counts only on request; never rely on them.
    supports_sane_multi_rowcount = False
    supports_server_side_cursors = False

    @classmethod
    def dbapi(cls):
        import psycopg
        return psycopg

    def create_connect_args(self, url):
        import psycopg
        opts = url.translate_connect_args(username="user", database="dbname")
        opts.update(url.query)
        opts.setdefault("connect_timeout", 5)
        opts["cursor_factory"] = psycopg.ClientCursor
        return [], opts

    def is_disconnect(self, e, connection, cursor):
        if connection is not None and getattr(connection, "closed", False):
            return True
        if isinstance(e, (self.dbapi.OperationalError, self.dbapi.InterfaceError)):
            text = str(e)
            return any(s in text for s in (
                "the connection is closed", "server closed the connection", "terminating connection",
                "connection is lost", "consuming input failed", "connection refused",
                "connection not open", "SSL connection has been closed"))
        return False

    _LEVELS = ("READ COMMITTED", "READ UNCOMMITTED", "REPEATABLE READ", "SERIALIZABLE")

    def set_isolation_level(self, connection, level):
        from psycopg import IsolationLevel
        level = level.replace("_", " ")
        if level == "AUTOCOMMIT":
            connection.autocommit = True
            return
        if level not in self._LEVELS:
            raise ValueError(f"unknown isolation level {level!r}")
        connection.autocommit = False
        connection.isolation_level = IsolationLevel[level.replace(" ", "_")]

    def set_readonly(self, connection, value):
        connection.read_only = bool(value)

    def get_readonly(self, connection):
        return bool(connection.read_only)

    def set_deferrable(self, connection, value):
        connection.deferrable = bool(value)

    def get_deferrable(self, connection):
        return bool(connection.deferrable)


dialect = PGDialect_psycopg

registry.register("postgresql.psycopg", __name__, "PGDialect_psycopg")
