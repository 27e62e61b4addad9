"""Videos of verified runs: rendered in the background by the real game in
its sandbox, served with ranges and played by a real browser; none for a
rejected run; the budget evicts the least watched but keeps the top ten."""
import os
import re
import shutil
import subprocess
import tempfile
import time

import pytest
from sqlalchemy import insert, select

import kbr
from conftest import BOARD, golden, http, wait_final

from kelbix_board import migrate, store, videos
from kelbix_board.db import bests, make_engine, now, replays, runs
from kelbix_board.db import videos as videos_table
from kelbix_board.settings import from_env


def wait_video(base, run_id, timeout=180):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        status, _, body = http("GET", f"{base}/partidas/{run_id}")
        if b'id="video"' in body:
            return body.decode()
        time.sleep(0.3)
    raise AssertionError(f"run {run_id} has no video after {timeout} s")


@pytest.fixture(scope="module")
def server(make_server):
    return make_server()


@pytest.fixture(scope="module")
def played(server):
    """The bot's golden run, sent and verified; its page once the video is there."""
    status, _, body = http("POST", server.url + "/api/runs?name=Video", golden("bot.kbr"),
                           {"Content-Type": "application/octet-stream"})
    assert status == 202, body
    run_id = int(re.search(rb'"id": ?(\d+)', body).group(1))
    run = wait_final(server.url, f"/api/runs/{run_id}")
    assert run["state"] == "verified", run.get("reason")
    return run_id, wait_video(server.url, run_id)


def test_a_verified_run_gets_its_video_served_with_ranges(server, played):
    run_id, page = played
    video = f"{server.url}/partidas/{run_id}/video.webm"
    assert f'src="/partidas/{run_id}/video.webm"' in page and f'poster="/partidas/{run_id}/poster.png"' in page
    status, headers, whole = http("GET", video)
    assert status == 200 and headers["Content-Type"] == "video/webm" and whole[:4] == b"\x1a\x45\xdf\xa3"
    status, headers, part = http("GET", video, headers={"Range": "bytes=100-199"})
    assert status == 206 and part == whole[100:200]
    assert headers["Content-Range"] == f"bytes 100-199/{len(whole)}"
    status, headers, still = http("GET", f"{server.url}/partidas/{run_id}/poster.png")
    assert status == 200 and still[:8] == b"\x89PNG\r\n\x1a\n"
    # The whole run, as the browser plays it: 62 s of it, sound included.
    probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name:format=duration",
                            "-of", "csv=p=0", os.path.join(server.data, "videos", f"{run_id}.webm")],
                           capture_output=True, text=True, timeout=60)
    assert probe.stdout.split() == ["vp9", "opus", probe.stdout.split()[2]]
    assert abs(float(probe.stdout.split()[2]) - 1564 / 25) < 0.5


def test_the_browser_plays_the_video(server, played):
    missing = [p for p in ("chromium", "chromedriver") if not shutil.which(p)]
    if missing:
        pytest.fail(f"{' and '.join(missing)} not installed: run tools/deps.sh board")
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By

    run_id, _ = played
    profile = tempfile.mkdtemp(prefix="kelbix-chromium-")
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                 "--autoplay-policy=no-user-gesture-required", "--mute-audio", "--no-first-run",
                 "--window-size=1100,900", f"--user-data-dir={profile}"):
        options.add_argument(flag)
    # The page itself has no script; the test reads the player's clock.
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)
    try:
        driver.get(f"{server.url}/partidas/{run_id}")
        video = driver.find_element(By.ID, "video")
        driver.execute_script("arguments[0].play()", video)
        deadline = time.monotonic() + 60
        at = 0.0
        while time.monotonic() < deadline and at < 5:
            at = driver.execute_script("return arguments[0].currentTime", video)
            error = driver.execute_script("return arguments[0].error && arguments[0].error.message", video)
            assert not error, error
            time.sleep(0.2)
        assert at >= 5, f"the video stopped at {at} s"
        assert driver.execute_script("return arguments[0].videoWidth", video) == 640
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)


def test_render_by_hand(server, played):
    run_id, _ = played
    env = dict(os.environ, KELBIX_BOARD_VERIFIERS=server.env["KELBIX_BOARD_VERIFIERS"])
    done = subprocess.run([os.path.join(BOARD, "kelbix-board"), "render", str(run_id), "--data", server.data],
                          env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == f"run {run_id}: {os.path.join(server.data, 'videos', f'{run_id}.webm')}"
    done = subprocess.run([os.path.join(BOARD, "kelbix-board"), "render", "999999", "--data", server.data],
                          env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 1 and "999999" in done.stderr


def test_a_rejected_run_gets_no_video(server):
    # The bot's run cut at frame 900 and labelled ended: refused once the re-run gets there.
    r = kbr.Replay(golden("bot.kbr")).cut(900)
    r.end = 1
    data = r.bytes()
    status, _, body = http("POST", server.url + "/api/runs?name=Nada", data,
                           {"Content-Type": "application/octet-stream"})
    assert status == 202, body
    run_id = int(re.search(rb'"id": ?(\d+)', body).group(1))
    assert wait_final(server.url, f"/api/runs/{run_id}")["state"] == "rejected"
    time.sleep(2)
    engine = make_engine(from_env(data=server.data))
    assert videos.row(engine, run_id) is None
    assert http("GET", f"{server.url}/partidas/{run_id}/video.webm")[0] == 404
    assert not os.path.exists(os.path.join(server.data, "videos", f"{run_id}.webm"))


def test_the_budget_evicts_the_least_watched_and_keeps_the_top_ten(tmp_path):
    settings = from_env(data=str(tmp_path), video_budget_mib=1)
    migrate.upgrade(settings)
    engine = make_engine(settings)
    os.makedirs(videos.folder(settings))
    mib = 1 << 20
    # Twelve verified runs, run i scoring 1000 * i: runs 3..12 are the top
    # ten, 1 and 2 are not. Each has a video of 0.3 MiB; the views make
    # run 12 (top ten) the least watched, then runs 1 and 2.
    views = {12: 0, 1: 1, 2: 2}
    with engine.begin() as conn:
        for i in range(1, 13):
            sha = f"{i:064x}"
            conn.execute(insert(replays).values(sha256=sha, bytes=b"x", size=1, created_at=now()))
            conn.execute(insert(runs).values(id=i, sha256=sha, name=f"n{i}", client="c", created_at=now(),
                                             program="kelbix", header_frames=10, header_end="ended",
                                             state="verified", attempt=1, hidden=False, best_score=1000 * i,
                                             finished_at=now()))
            conn.execute(insert(bests).values(period="all", start=store.EPOCH, name=f"n{i}", score=1000 * i,
                                              level=1, wraps=0, run_id=i, game=0, created_at=now(),
                                              program="kelbix"))
            conn.execute(insert(videos_table).values(run_id=i, state="ready", bytes=int(0.3 * mib),
                                                     views=views.get(i, 10 + i), rendered_at=now()))
            for path in (videos.video_path(settings, i), videos.poster_path(settings, i)):
                open(path, "wb").close()
    # 3.6 MiB against 1: only the two outside the top ten can go, least watched first.
    assert videos.evict(engine, settings) == [1, 2]
    with engine.connect() as conn:
        states = dict(conn.execute(select(videos_table.c.run_id, videos_table.c.state)).all())
    assert [i for i, s in sorted(states.items()) if s != "ready"] == [1, 2]
    assert not os.path.exists(videos.video_path(settings, 1)) and os.path.exists(videos.video_path(settings, 12))
    # A run watched less than another outside the top ten goes first.
    settings = settings.but(video_budget_mib=100)
    assert videos.evict(engine, settings) == []
