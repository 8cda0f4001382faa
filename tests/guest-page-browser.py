#!/usr/bin/python3
# The guests' page in a real browser, against the real program: Debian's chromium, headless,
# 360 px wide, driven by selenium. A guest opens the page's address as the program announces
# it, searches, queues a song and sees it in the queue with its start time; another guest's
# song plays before it, and when the playing song ends the guest's song moves up.
#   guest-page-browser.py JUKEWARDEN MAKE_DEMO_LIBRARY
# Skips (exit 77) when chromium, its driver or selenium is missing.
import http.client
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

try:
    from selenium import webdriver
    from selenium.webdriver.common.by import By
    from selenium.webdriver.chrome.service import Service
    from selenium.common.exceptions import StaleElementReferenceException
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    print("python3-selenium is missing")
    sys.exit(77)

DRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"
if not os.path.exists(DRIVER) or not shutil.which("chromium"):
    print("chromium or chromium-driver is missing")
    sys.exit(77)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def queue_rows_once(wait, count):
    """The queue as the page shows it, once it shows count songs, read in one go: each update
    draws the list anew, so elements found before may be gone when read."""
    rows = []

    def shown(driver):
        rows[:] = driver.execute_script(
            "return Array.from(document.querySelectorAll('#queue li')).map(li => ({"
            "text: li.textContent, mine: li.classList.contains('mine'),"
            "when: (li.querySelector('.when') || {}).textContent || ''}))")
        return len(rows) == count
    wait.until(shown)
    return list(rows)


def other_guest_queues(port, token, search):
    """A second guest, through plain HTTP: takes the page (and its guest cookie), then queues."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    connection.request("GET", "/?t=" + token)
    page = connection.getresponse()
    page.read()
    cookies = "; ".join(value.split(";")[0] for name, value in page.getheaders()
                        if name.lower() == "set-cookie")
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    connection.request("GET", "/api/search?q=" + urllib.parse.quote(search),
                       headers={"Cookie": cookies})
    song = json.loads(connection.getresponse().read())["results"][0]["id"]
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    connection.request("POST", "/api/queue", body="song=" + song,
                       headers={"Cookie": cookies,
                                "Content-Type": "application/x-www-form-urlencoded"})
    answer = json.loads(connection.getresponse().read())
    assert answer["queued"], answer


def main():
    program, make_demo = sys.argv[1], sys.argv[2]
    home = tempfile.mkdtemp(prefix="jw-browser-")
    jukebox = None
    driver = None
    try:
        subprocess.run([make_demo, home + "/demo"], check=True, stdout=subprocess.DEVNULL)
        port = free_port()
        os.makedirs(home + "/config/Jukewarden")
        with open(home + "/config/Jukewarden/Jukewarden.conf", "w") as settings:
            settings.write("[General]\nguestWeb=true\nguestPort=%d\nbeg=false\n" % port)
        environment = dict(os.environ, XDG_CONFIG_HOME=home + "/config",
                           XDG_STATE_HOME=home + "/state", XDG_CACHE_HOME=home + "/cache",
                           QT_QPA_PLATFORM="offscreen",
                           JUKEWARDEN_AUDIO_SINK="fakesink sync=true")
        jukebox = subprocess.Popen(
            [program, "--library", home + "/demo/iTunes Music Library.xml"], env=environment,
            stderr=subprocess.PIPE, text=True)
        address = None
        deadline = time.time() + 30
        while time.time() < deadline and address is None:
            line = jukebox.stderr.readline()
            found = re.search(r"the guests' page is at (\S+)", line)
            if found:
                address = found.group(1)
        assert address, "the program named no guests' page"
        # What it says from now on is read and dropped, so that it never waits on a full pipe.
        threading.Thread(target=lambda: [None for _ in jukebox.stderr], daemon=True).start()
        token = urllib.parse.parse_qs(urllib.parse.urlparse(address).query)["t"][0]
        # This machine's own address may not route back to it in a container: the same port
        # and token on the loopback.
        local = "http://127.0.0.1:%d/?t=%s" % (port, token)

        options = webdriver.ChromeOptions()
        for flag in ("--headless=new", "--no-sandbox", "--disable-gpu",
                     "--disable-dev-shm-usage"):
            options.add_argument(flag)
        # A phone's screen, 360 px wide (a desktop window cannot be made that narrow).
        options.add_experimental_option(
            "mobileEmulation", {"deviceMetrics": {"width": 360, "height": 740, "pixelRatio": 2}})
        driver = webdriver.Chrome(service=Service(DRIVER), options=options)
        # An element found may be drawn anew before it is read: the wait tries again.
        wait = WebDriverWait(driver, 20, ignored_exceptions=[StaleElementReferenceException])
        driver.get(local)
        wait.until(lambda d: d.find_element(By.ID, "search").is_displayed())
        # The token leaves the address bar once the page has it in a cookie.
        assert "t=" not in driver.current_url, driver.current_url

        # First song, the longest of the demo: nothing plays, so it starts at once.
        search = driver.find_element(By.ID, "search")
        search.send_keys("Low Hum")
        wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, "#results button"))
        driver.find_element(By.CSS_SELECTOR, "#results button").click()
        wait.until(lambda d: "Queued" in d.find_element(By.ID, "message").text)
        wait.until(lambda d: d.find_element(By.ID, "nowName").text == "Low Hum")  # 16 s

        # Another guest queues, then this guest (after the 10 s between two of one guest's).
        other_guest_queues(port, token, "Square")
        time.sleep(10.5)
        search.clear()
        search.send_keys("Triangle")
        wait.until(lambda d: any("Triangle" in e.text for e in
                                 d.find_elements(By.CSS_SELECTOR, "#results li")))
        driver.find_element(By.CSS_SELECTOR, "#results button").click()
        rows = queue_rows_once(wait, 2)
        assert "Triangle" in rows[1]["text"] and rows[1]["mine"], rows[1]
        assert rows[1]["when"], "no start time shown"
        assert not rows[0]["mine"]

        # The playing song ends: the other guest's song plays, this guest's moves up.
        wait = WebDriverWait(driver, 40, ignored_exceptions=[StaleElementReferenceException])
        wait.until(lambda d: d.find_element(By.ID, "nowName").text == "Square Dance")
        first = queue_rows_once(wait, 1)[0]
        assert "Triangle" in first["text"] and first["when"], first

        # A phone's screen: nothing wider than 360 px, and a light first load.
        assert driver.execute_script("return window.innerWidth") == 360
        width = driver.execute_script("return document.documentElement.scrollWidth")
        assert width <= 360, "the page is %d px wide" % width
        driver.get(local)
        wait.until(lambda d: d.find_element(By.ID, "search").is_displayed())
        loaded = driver.execute_script(
            "return performance.getEntriesByType('navigation').concat("
            "performance.getEntriesByType('resource'))"
            ".reduce((sum, e) => sum + (e.encodedBodySize || 0), 0)")
        print("first load: %d bytes of page, script, style" % loaded)
        assert loaded <= 100 * 1024, loaded
        print("ok")
    finally:
        if driver:
            driver.quit()
        if jukebox:
            jukebox.terminate()
            try:
                jukebox.wait(15)
            except subprocess.TimeoutExpired:
                jukebox.kill()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
