// pages_tpl.js: what the status pages share: their talk with the console
// window that may host them (string web messages), the frame's title bar,
// buttons and resize grip, requests to the service, and a page's refresh
// that runs only while the page is shown. The tray program writes it as
// pages.js with the texts in the user's language.
(function () {
  'use strict';

  var texts = {
    hide: "#ml_page_hide",
    maximize: "#ml_page_maximize",
    resize: "#ml_page_resize",
    no_answer: "#ml_page_no_answer"
  };

  // The console window's message channel; null in an ordinary browser.
  var host = window.chrome && window.chrome.webview ? window.chrome.webview : null;

  function post(text) {
    if (host) host.postMessage(text);
  }

  // Every request carries the header by which the server knows its own
  // pages; the server refuses state changes from other pages without it.
  function request(path) {
    return fetch('/korvalune/' + path, { headers: { 'X-Korvalune-Request': '1' }, cache: 'no-store' })
      .then(function (r) {
        if (!r.ok) throw new Error('HTTP ' + r.status);
        return r.text();
      });
  }

  function query(pairs) {
    return Object.keys(pairs).map(function (k) {
      return encodeURIComponent(k) + '=' + encodeURIComponent(pairs[k]);
    }).join('&');
  }

  // A text command to the driver through the service; the whole query is
  // the command line.
  function command(line) {
    return request('kez?' + encodeURIComponent(line));
  }

  function util(name, extra) {
    return request('util?' + query(Object.assign({ f: name }, extra || {})));
  }

  // file: "g" global.ini, "u" user_data.ini.
  function ini_get(file, section, key) {
    return request('ini?' + query({ f: file, cmd: 'get', s: section, k: key }));
  }

  function ini_set(file, section, key, value) {
    return request('ini?' + query({ f: file, cmd: 'set', s: section, k: key, v: value }));
  }

  // The service keeps the files in memory; this writes them to disk, where
  // the programs read them.
  function ini_flush(file) {
    return request('ini?' + query({ f: file, cmd: 'flush' }));
  }

  // The page's refresh: one function called every `period` ms while the
  // page runs. A refresh still under way when the page stops ends without
  // a successor; a new start begins a new chain (the old one sees its
  // generation passed).
  var refresh = null, period = 0, running = false, generation = 0, timer = 0;
  var start_handlers = [], stop_handlers = [];

  function next_refresh(g) {
    if (!running || g !== generation || !refresh) return;
    Promise.resolve().then(refresh).catch(function () {}).then(function () {
      if (running && g === generation) timer = setTimeout(function () { next_refresh(g); }, period);
    });
  }

  function start() {
    if (running) return;
    running = true;
    generation += 1;
    start_handlers.forEach(function (h) { h(); });
    next_refresh(generation);
  }

  function stop() {
    if (!running) return;
    running = false;
    clearTimeout(timer);
    stop_handlers.forEach(function (h) { h(); });
  }

  // Dragging with the first button held: each mouse move reports how far
  // it went on the screen since the last one.
  function drag(element, report) {
    element.addEventListener('mousedown', function (e) {
      if (e.button !== 0 || e.target.closest('button, a, input, select')) return;
      e.preventDefault();
      var x = e.screenX, y = e.screenY;
      function move(m) {
        var dx = m.screenX - x, dy = m.screenY - y;
        if (dx === 0 && dy === 0) return;
        x = m.screenX;
        y = m.screenY;
        report(dx, dy);
      }
      function up() {
        window.removeEventListener('mousemove', move);
        window.removeEventListener('mouseup', up);
      }
      window.addEventListener('mousemove', move);
      window.addEventListener('mouseup', up);
    });
  }

  var maximized = false;
  function toggle_maximized() {
    post(maximized ? 'restore_size' : 'resize ' + screen.availWidth + ' ' + screen.availHeight);
    maximized = !maximized;
  }

  function add(parent, tag, className, title, text) {
    var e = document.createElement(tag);
    if (className) e.className = className;
    e.title = title;
    if (text) e.textContent = text;
    if (tag === 'button') e.type = 'button';
    parent.appendChild(e);
    return e;
  }

  // The page's header is the title bar: dragging it moves the window, a
  // double click fills the screen or returns; its buttons and the corner's
  // grip are added here. In a browser they are hidden by the style sheet.
  function setup_frame() {
    document.body.classList.add(host ? 'hosted' : 'standalone');
    var bar = document.querySelector('header');
    if (bar) {
      drag(bar, function (dx, dy) { post('moveBy ' + dx + ' ' + dy); });
      bar.addEventListener('dblclick', toggle_maximized);
      add(bar, 'button', 'maximize', texts.maximize, '\u25A1').addEventListener('click', toggle_maximized);
      add(bar, 'button', 'hide', texts.hide, '\u00D7').addEventListener('click', function () { post('hide'); });
    }
    var grip = add(document.body, 'div', 'grip', texts.resize);
    drag(grip, function (dx, dy) { post('sizeBy ' + dx + ' ' + dy); });
  }

  // In the console window the window says when the page is shown
  // ("start_script") and hidden ("stop_script"); the page says once that it
  // listens ("ready"). In a browser the page runs while its tab is visible.
  // Whether the window is shown, kept for the next page of this window.
  function remember_shown(shown) {
    try {
      if (shown) sessionStorage.setItem('korvalune.shown', '1');
      else sessionStorage.removeItem('korvalune.shown');
    } catch (e) { /* no storage: a page reached by a link waits */ }
  }

  function shown_before() {
    try {
      return sessionStorage.getItem('korvalune.shown') === '1';
    } catch (e) {
      return false;
    }
  }

  function begin() {
    setup_frame();
    if (host) {
      host.addEventListener('message', function (e) {
        if (e.data === 'start_script') {
          remember_shown(true);
          start();
        } else if (e.data === 'stop_script') {
          remember_shown(false);
          stop();
        }
      });
      post('ready');
      // A page reached by a link inside the shown window gets no
      // "start_script" of its own (the window takes one "ready" per page it
      // shows): the page before it left word that the window is shown.
      if (shown_before()) start();
    } else {
      document.addEventListener('visibilitychange', function () {
        if (document.visibilityState === 'hidden') stop();
        else start();
      });
      if (document.visibilityState !== 'hidden') start();
    }
  }

  // The page's texts for its script, given as data attributes of its body.
  function text(name) {
    return document.body.getAttribute('data-' + name) || '';
  }

  function set_text(id, value) {
    var e = document.getElementById(id);
    if (e) e.textContent = value;
  }

  window.korvalune = {
    hosted: host !== null,
    texts: texts,
    post: post,
    command: command,
    util: util,
    ini_get: ini_get,
    ini_set: ini_set,
    ini_flush: ini_flush,
    text: text,
    set_text: set_text,
    // Calls fn every ms milliseconds while the page runs.
    every: function (ms, fn) { period = ms; refresh = fn; },
    on_start: function (h) { start_handlers.push(h); },
    on_stop: function (h) { stop_handlers.push(h); },
    running: function () { return running; },
    // A page calls it once its own set-up is done.
    begin: begin
  };
})();
