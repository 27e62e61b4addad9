"""The board in a real browser (chromium, headless, JavaScript off)."""
import json
import os
import shutil
import tempfile
import time

import pytest

import kbr
from conftest import golden, http, wait_final

SCREENSHOTS = os.environ.get("KELBIX_BOARD_SCREENSHOTS", "")


@pytest.fixture(scope="module")
def browser():
    missing = [p for p in ("chromium", "chromedriver") if not shutil.which(p)]
    if missing:
        pytest.fail(f"{' and '.join(missing)} not installed: run tools/deps.sh board")
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    downloads = tempfile.mkdtemp(prefix="kelbix-downloads-")
    profile = tempfile.mkdtemp(prefix="kelbix-chromium-")
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--no-first-run", "--window-size=1100,900", f"--user-data-dir={profile}"):
        options.add_argument(flag)
    # The pages must work without JavaScript, so the browser runs without it.
    options.add_experimental_option("prefs", {"download.default_directory": downloads,
                                              "download.prompt_for_download": False,
                                              "profile.managed_default_content_settings.javascript": 2})
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)
    driver.implicitly_wait(0)
    driver.downloads = downloads
    yield driver
    driver.quit()
    shutil.rmtree(downloads, ignore_errors=True)
    shutil.rmtree(profile, ignore_errors=True)


@pytest.fixture(scope="module")
def server(make_server):
    return make_server()


def wait_for(predicate, timeout=60, what="the page"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.2)
    raise AssertionError(f"{what} did not come within {timeout} s")


def upload(browser, server, name, path):
    from selenium.webdriver.common.by import By
    browser.get(server.url + "/subir")
    browser.find_element(By.ID, "name").send_keys(name)
    browser.find_element(By.ID, "replay").send_keys(path)
    browser.find_element(By.CSS_SELECTOR, "button[type=submit]").click()


def state_text(browser):
    from selenium.common.exceptions import StaleElementReferenceException
    from selenium.webdriver.common.by import By
    # The page may refresh itself between finding the element and reading it.
    try:
        found = browser.find_elements(By.CSS_SELECTOR, "#state strong")
        return found[0].text if found else ""
    except StaleElementReferenceException:
        return ""


def shot(browser, name):
    if SCREENSHOTS:
        os.makedirs(SCREENSHOTS, exist_ok=True)
        browser.save_screenshot(os.path.join(SCREENSHOTS, name))


def test_upload_watch_verify_find_download(browser, server, game, tmp_path):
    from selenium.webdriver.common.by import By
    path = tmp_path / "partida.kbr"
    path.write_bytes(golden("pad.kbr"))
    upload(browser, server, "Selenio", str(path))
    # The status page refreshes itself (no script) until the verdict.
    wait_for(lambda: state_text(browser) == "verificada", what="the verdict")
    expected = max(g["score"] for g in game["outcomes"]["pad.kbr"]["games"])
    assert browser.find_element(By.ID, "score").text == str(expected)
    shot(browser, "run.png")

    browser.find_element(By.ID, "download").click()
    target = os.path.join(browser.downloads, browser.find_element(By.ID, "download").get_attribute("download"))
    # The browser may hold the name with an empty file before the bytes go to
    # the .crdownload beside it; the finished file replaces both.
    wait_for(lambda: not os.path.exists(target + ".crdownload") and os.path.exists(target)
             and os.path.getsize(target) > 0, what="the download")
    assert open(target, "rb").read() == path.read_bytes()

    browser.get(server.url + "/hoy")
    rows = browser.find_elements(By.CSS_SELECTOR, "#board tbody tr")
    cells = [[td.text for td in row.find_elements(By.TAG_NAME, "td")] for row in rows]
    mine = [c for c in cells if c[1] == "Selenio"]
    assert len(mine) == 1 and mine[0][2] == str(expected) and mine[0][0] == "1"
    assert mine[0][5] == game["version"]
    shot(browser, "board.png")


def test_html_name_is_text_and_rejection_has_its_reason(browser, server, tmp_path):
    from selenium.webdriver.common.by import By
    path = tmp_path / "partida.kbr"
    path.write_bytes(golden("title.kbr"))
    upload(browser, server, "<i>hola</i>", str(path))
    # The form's answer may still be on its way when the click returns.
    error = wait_for(lambda: browser.find_elements(By.ID, "error"), what="the refusal")[0]
    assert "«<i>hola</i>»" in error.text and not error.find_elements(By.TAG_NAME, "i")
    shot(browser, "refused.png")

    r = kbr.Replay(golden("bot.kbr")).cut(300)
    r.end = 1
    path.write_bytes(r.bytes())
    upload(browser, server, "Tramposo", str(path))
    wait_for(lambda: state_text(browser) == "rechazada", what="the verdict")
    assert browser.find_element(By.ID, "reason").text == ("Motivo: la partida sigue después de su último fotograma "
                                                          "(299), pero la repetición está marcada como terminada")
    shot(browser, "rejected.png")


def test_player_page_and_a_taken_name(browser, server, game, tmp_path):
    from selenium.webdriver.common.by import By
    from sqlalchemy import create_engine
    from kelbix_board import names
    from kelbix_board.db import now, players

    path = tmp_path / "partida.kbr"
    path.write_bytes(golden("bot.kbr"))
    upload(browser, server, "Núria", str(path))
    wait_for(lambda: state_text(browser) == "verificada", what="the verdict")
    run_id = int(browser.current_url.rsplit("/", 1)[1])
    # Núria's key takes the name (as her first signed run would).
    key = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"
    db = create_engine(f"sqlite:///{os.path.join(server.data, 'board.db')}")
    with db.begin() as conn:
        conn.execute(players.insert().values(skeleton=names.skeleton("Núria"), name="Núria", key=key,
                                             run_id=run_id, created_at=now()))
    db.dispose()

    browser.find_element(By.ID, "name").click()
    wait_for(lambda: browser.find_elements(By.ID, "player"), what="the player's page")
    assert browser.find_element(By.ID, "player").text == "Núria"
    assert "9f86 d081 884c 7d65" in browser.find_element(By.ID, "key").text
    expected = str(max(g["score"] for g in game["outcomes"]["bot.kbr"]["games"]))
    bests = [[td.text for td in tr.find_elements(By.TAG_NAME, "td")]
             for tr in browser.find_elements(By.CSS_SELECTOR, "#bests tbody tr")]
    assert [row[:2] for row in bests] == [["De siempre", expected], ["Esta semana", expected], ["Hoy", expected]]
    runs = browser.find_elements(By.CSS_SELECTOR, "#runs tbody tr")
    assert [r.find_element(By.TAG_NAME, "a").text for r in runs] == [str(run_id)]
    shot(browser, "player.png")

    # The same name in capitals, unsigned: refused, said in Spanish.
    path.write_bytes(kbr.Replay(golden("bot.kbr")).cut(400).bytes())
    upload(browser, server, "NÚRIA", str(path))
    error = wait_for(lambda: browser.find_elements(By.ID, "error"), what="the refusal")[0]
    assert "el nombre es de otro jugador" in error.text


def test_a_phone_reads_every_page_without_sideways_scrolling(browser, server):
    # A name that cannot break at a space, and a run with its games table.
    data = kbr.Replay(golden("bot.kbr")).cut(1500).bytes()
    status, _, body = http("POST", f"{server.url}/api/runs?name=WWWWWWWWWWWWWWWW", data)
    assert status == 202
    run = wait_final(server.url, json.loads(body)["run"])
    assert run["state"] == "verified" and run["games"]
    browser.set_window_size(360, 780)
    try:
        for path in ("/", "/semana", "/hoy", run["page"], "/jugadores/WWWWWWWWWWWWWWWW", "/subir", "/no-existe"):
            browser.get(server.url + path)
            wide, viewport = browser.execute_script(
                "return [document.documentElement.scrollWidth, document.documentElement.clientWidth]")
            assert viewport <= 360 and wide <= viewport, path
            if path == "/":
                shot(browser, "phone-board.png")
            elif path == run["page"]:
                shot(browser, "phone-run.png")
    finally:
        browser.set_window_size(1100, 900)
