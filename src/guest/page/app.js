'use strict';
// The guests' page: search, queue, and the queue as the jukebox announces it. Every text the
// jukebox sends is shown as text, never as markup.
(function () {
  const $ = (id) => document.getElementById(id);
  let searchTimer = 0;
  let lastState = null;

  function element(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function startsText(ms) {
    if (ms === undefined) return '';
    const minutes = Math.round(ms / 60000);
    if (minutes < 1) return 'next';
    if (minutes < 60) return 'in ' + minutes + ' min';
    const at = new Date(Date.now() + ms);
    return 'at ' + at.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
  }

  function say(text) { $('message').textContent = text || ''; }

  function showState(state) {
    lastState = state;
    const now = state.now;
    $('nowName').textContent = now ? now.name : 'Nothing plays';
    $('nowArtist').textContent = now ? now.artist : '';
    const cover = $('cover');
    if (now && now.cover) {
      if (cover.getAttribute('src') !== now.cover) cover.src = now.cover;
      cover.hidden = false;
    } else {
      cover.hidden = true;
      cover.removeAttribute('src');
    }
    const list = $('queue');
    list.replaceChildren();
    let place = 0;
    for (const song of state.queue) {
      // Past the first songs only the guest's own come: the skipped ones are counted.
      if (song.place > place + 1) list.append(element('li', 'gap', '\u2026 ' + (song.place - place - 1) + ' more \u2026'));
      place = song.place;
      const item = element('li', song.mine ? 'mine' : '');
      const text = element('div', 'text');
      text.append(element('div', 'name', song.name), element('div', 'artist', song.artist));
      item.append(text, element('span', 'when', startsText(song.startsIn)));
      list.append(item);
    }
    if (state.count > place) list.append(element('li', 'gap', '\u2026 ' + (state.count - place) + ' more \u2026'));
    // The guest's own songs whose files are still looked for: queued once found.
    for (const song of state.waiting || []) {
      const item = element('li', 'mine waiting');
      const text = element('div', 'text');
      text.append(element('div', 'name', song.name), element('div', 'artist', song.artist));
      item.append(text, element('span', 'when', 'looking for its file'));
      list.append(item);
    }
    $('empty').hidden = state.queue.length > 0 || (state.waiting || []).length > 0;
    // A word for this guest after an answer (a song not found after all), shown once.
    if (state.notice && String(state.notice.id) !== sessionStorage.getItem('jw_notice')) {
      sessionStorage.setItem('jw_notice', String(state.notice.id));
      say(state.notice.text);
    }
  }

  async function queue(id, button) {
    button.disabled = true;
    try {
      const response = await fetch('/api/queue', {
        method: 'POST',
        headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
        body: 'song=' + encodeURIComponent(id),
        credentials: 'same-origin',
      });
      const answer = await response.json();
      if (answer.waiting) say(answer.text);
      else say(answer.queued ? 'Queued: it shows below with when it plays.' : (answer.text || answer.error));
    } catch (e) {
      say('The jukebox did not answer. Try again.');
    }
    button.disabled = false;
  }

  async function search(text) {
    const list = $('results');
    if (!text.trim()) { list.replaceChildren(); return; }
    try {
      const response = await fetch('/api/search?q=' + encodeURIComponent(text), { credentials: 'same-origin' });
      const answer = await response.json();
      if (!response.ok) { say(answer.error); return; }
      list.replaceChildren();
      for (const song of answer.results) {
        const item = element('li');
        const about = element('div', 'text');
        about.append(element('div', 'name', song.name), element('div', 'artist', song.artist + ' \u2014 ' + song.album));
        const button = element('button', '', 'Queue');
        button.setAttribute('aria-label', 'Queue ' + song.name);
        button.addEventListener('click', () => queue(song.id, button));
        item.append(about, button);
        list.append(item);
      }
      if (!answer.results.length) say('No song matches.');
      else say(answer.more ? 'Many songs match: type more to narrow it down.' : '');
    } catch (e) {
      say('The jukebox did not answer. Try again.');
    }
  }

  function listen() {
    const events = new EventSource('/api/events');
    events.addEventListener('state', (event) => showState(JSON.parse(event.data)));
    events.onerror = () => { events.close(); setTimeout(listen, 3000); };
  }

  document.addEventListener('DOMContentLoaded', () => {
    // The token came in the address; the page keeps it in a cookie and leaves it out of sight.
    if (location.search) history.replaceState(null, '', '/');
    $('searchForm').addEventListener('submit', (event) => { event.preventDefault(); search($('search').value); });
    $('search').addEventListener('input', () => {
      clearTimeout(searchTimer);
      searchTimer = setTimeout(() => search($('search').value), 250);
    });
    // Start times count down between announcements.
    setInterval(() => { if (lastState) showState(lastState); }, 30000);
    listen();
  });
})();
