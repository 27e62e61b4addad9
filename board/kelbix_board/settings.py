"""The board's settings: one place, read from the environment.

Every limit the board enforces lives here with its default, so an operator
changes it with an environment variable and a test with a keyword.
"""
import ipaddress
import math
import os
from dataclasses import dataclass, field, fields, replace


def _number(name, default, kind, what):
    value = os.environ.get(name, "")
    if not value.strip():
        return default
    try:
        return kind(value)
    except ValueError:
        raise ValueError(f"{name} must be {what}, not {value!r}") from None


def _int(name, default):
    return _number(name, default, int, "a whole number")


def _float(name, default):
    return _number(name, default, float, "a number")


@dataclass(frozen=True)
class Settings:
    data: str = "board-data"
    database: str = ""
    broker: str = ""
    verifiers: str = ""
    admin_token: str = ""
    # Submissions.
    max_replay_bytes: int = 1 << 20
    rate_limit: int = 20             # submissions per address ...
    rate_window: int = 3600          # ... in this many seconds
    # X-Forwarded-For is believed only from these proxies (addresses or
    # networks, comma-separated); trust_forwarded alone means loopback, where
    # the shipped nginx site runs.
    trusted_proxies: str = ""
    trust_forwarded: bool = False
    # The embedded server: a request's headers, then its whole body, must
    # arrive within these seconds of its first byte; an idle connection closes.
    header_seconds: float = 10.0
    body_seconds: float = 60.0
    idle_seconds: int = 30
    # Runs whose replay records no clock (a bot's, a program's) on the boards:
    # for a demo or a test board only.
    allow_no_clock: bool = False
    # Verification.
    pool_size: int = 0               # 0: one verifier per core
    verify_memory_mib: int = 1024
    verify_file_mib: int = 16
    verify_cpu_base: float = 10.0    # CPU seconds for start-up ...
    verify_cpu_per_kframe: float = 2.0  # ... plus this per thousand frames
    verify_wall_factor: float = 3.0  # wall time allowed, as a multiple of the CPU limit
    verify_attempts: int = 2         # a crashing verifier is tried this often
    stale_after: int = 0             # a run claimed longer ago goes back to pending; 0: from the limits
    sandbox: str = "bwrap"           # "bwrap", or "none" for a verifier you trust (tests of the pool only)
    # Seconds between sweeps of abandoned claims, by the pool in the web
    # process or, with a broker, in each web process and each worker.
    sweep_every: float = 30.0
    # With a broker: how long a pending run may wait in the queue before it is
    # sent again (a broker may lose it).
    resend_after: int = 600
    # Videos of verified runs: rendered by a pool (or, with a broker, by the
    # workers that take the render queue) in the verification's sandbox.
    videos: bool = True              # render them at all
    render_workers: int = 1          # the pool's threads, apart from the verifiers'
    worker_queues: str = "verify"    # with a broker: the queues this worker takes: verify, render or both ("verify,render")
    video_budget_mib: int = 2048     # disk for videos; the least watched go first
    render_cpu_factor: float = 3.0   # CPU and wall time allowed, as a multiple of verification's
    render_file_mib: int = 512       # the largest video file
    extra: dict = field(default_factory=dict)

    @property
    def database_url(self):
        if self.database:
            return self.database
        return "sqlite:///" + os.path.join(os.path.abspath(self.data), "board.db")

    @property
    def verifiers_dir(self):
        return self.verifiers or os.path.join(os.path.abspath(self.data), "verifiers")

    @property
    def proxies(self):
        listed = self.trusted_proxies or ("127.0.0.0/8,::1" if self.trust_forwarded else "")
        try:
            return tuple(ipaddress.ip_network(p.strip(), strict=False) for p in listed.split(",") if p.strip())
        except ValueError:
            raise ValueError(f"KELBIX_BOARD_TRUSTED_PROXIES must list addresses or networks, not {listed!r}") \
                from None

    @property
    def workers(self):
        return self.pool_size if self.pool_size > 0 else (os.cpu_count() or 1)

    def cpu_seconds(self, frames):
        # The limit is set in whole seconds: what the settings allow, rounded up.
        return math.ceil(self.verify_cpu_base + self.verify_cpu_per_kframe * max(frames, 0) / 1000.0)

    def wall_seconds(self, frames):
        return self.cpu_seconds(frames) * self.verify_wall_factor

    @property
    def stale_seconds(self):
        if self.stale_after > 0:
            return self.stale_after
        # A claim older than the longest verification the limits allow is dead.
        longest = self.wall_seconds(self.max_replay_bytes)
        return int(longest * self.verify_attempts) + 60

    @property
    def render_stale_seconds(self):
        # A render claimed longer ago than the longest the limits allow is dead.
        return int(self.wall_seconds(self.max_replay_bytes) * self.render_cpu_factor) + 60

    def but(self, **changes):
        return replace(self, **changes)


def from_env(**overrides):
    """Settings from KELBIX_BOARD_* variables; keywords win over the environment."""
    env = {
        "data": os.environ.get("KELBIX_BOARD_DATA", "") or "board-data",
        "database": os.environ.get("KELBIX_BOARD_DATABASE", ""),
        "broker": os.environ.get("KELBIX_BOARD_BROKER", ""),
        "verifiers": os.environ.get("KELBIX_BOARD_VERIFIERS", ""),
        "admin_token": os.environ.get("KELBIX_BOARD_ADMIN_TOKEN", ""),
        "max_replay_bytes": _int("KELBIX_BOARD_MAX_REPLAY_BYTES", Settings.max_replay_bytes),
        "rate_limit": _int("KELBIX_BOARD_RATE_LIMIT", Settings.rate_limit),
        "rate_window": _int("KELBIX_BOARD_RATE_WINDOW", Settings.rate_window),
        "trusted_proxies": os.environ.get("KELBIX_BOARD_TRUSTED_PROXIES", ""),
        "trust_forwarded": os.environ.get("KELBIX_BOARD_TRUST_FORWARDED", "") == "1",
        "header_seconds": _float("KELBIX_BOARD_HEADER_SECONDS", Settings.header_seconds),
        "body_seconds": _float("KELBIX_BOARD_BODY_SECONDS", Settings.body_seconds),
        "idle_seconds": _int("KELBIX_BOARD_IDLE_SECONDS", Settings.idle_seconds),
        "allow_no_clock": os.environ.get("KELBIX_BOARD_ALLOW_NO_CLOCK", "") == "1",
        "pool_size": _int("KELBIX_BOARD_POOL_SIZE", Settings.pool_size),
        "verify_memory_mib": _int("KELBIX_BOARD_VERIFY_MEMORY_MIB", Settings.verify_memory_mib),
        "verify_file_mib": _int("KELBIX_BOARD_VERIFY_FILE_MIB", Settings.verify_file_mib),
        "verify_cpu_base": _float("KELBIX_BOARD_VERIFY_CPU_BASE", Settings.verify_cpu_base),
        "verify_cpu_per_kframe": _float("KELBIX_BOARD_VERIFY_CPU_PER_KFRAME", Settings.verify_cpu_per_kframe),
        "verify_wall_factor": _float("KELBIX_BOARD_VERIFY_WALL_FACTOR", Settings.verify_wall_factor),
        "verify_attempts": _int("KELBIX_BOARD_VERIFY_ATTEMPTS", Settings.verify_attempts),
        "stale_after": _int("KELBIX_BOARD_STALE_AFTER", Settings.stale_after),
        "sandbox": os.environ.get("KELBIX_BOARD_SANDBOX", "") or "bwrap",
        "sweep_every": _float("KELBIX_BOARD_SWEEP_EVERY", Settings.sweep_every),
        "resend_after": _int("KELBIX_BOARD_RESEND_AFTER", Settings.resend_after),
        "videos": os.environ.get("KELBIX_BOARD_VIDEOS", "1") != "0",
        "render_workers": _int("KELBIX_BOARD_RENDER_WORKERS", Settings.render_workers),
        "worker_queues": os.environ.get("KELBIX_BOARD_WORKER_QUEUES", "") or "verify",
        "video_budget_mib": _int("KELBIX_BOARD_VIDEO_BUDGET_MIB", Settings.video_budget_mib),
        "render_cpu_factor": _float("KELBIX_BOARD_RENDER_CPU_FACTOR", Settings.render_cpu_factor),
        "render_file_mib": _int("KELBIX_BOARD_RENDER_FILE_MIB", Settings.render_file_mib),
    }
    names = {f.name for f in fields(Settings)}
    unknown = set(overrides) - names
    if unknown:
        raise TypeError(f"unknown settings: {sorted(unknown)}")
    env.update(overrides)
    queues = env["worker_queues"].split(",")
    if not queues or any(q not in ("verify", "render") for q in queues):
        raise ValueError(f"KELBIX_BOARD_WORKER_QUEUES must be verify, render or verify,render, "
                         f"not {env['worker_queues']!r}")
    # A sweeper that waits no time at all would spin a core.
    if not env["sweep_every"] > 0:
        raise ValueError(f"KELBIX_BOARD_SWEEP_EVERY must be a number of seconds above 0, not {env['sweep_every']}")
    settings = Settings(**env)
    settings.proxies  # a list that does not parse stops the command here
    return settings
