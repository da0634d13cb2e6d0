// The script bridge that every page of the program gets: `invoke`, `listen`, the page's own window,
// the application's version, the web service's site and the desktop's double-click time (null where the shell
// knows none). The parts are the same for every shell; only the transport differs: the pages' server's
// WebSocket, or a desktop web view's script message handler.
#include "json/json.hpp"
#include "platform/headless/page_server.hpp"

namespace quillo::platform::headless {
namespace {

// The parts of the bridge over a transport that defines `send(text)` and `start()` and hands every
// message it receives (an answer or an event, already parsed) to `receive`.
constexpr std::string_view core_template = R"JS((function () {
  'use strict';
  var LOST = 'Bridge connection lost';
  var nextId = 1;
  var pending = new Map();
  var listeners = new Map();
  var closed = false;

  function fail(message) {
    closed = true;
    pending.forEach(function (call) { call.reject(message); });
    pending.clear();
  }

  function receive(data) {
    if (!data || typeof data !== 'object') return;
    if (typeof data.id === 'number') {
      var call = pending.get(data.id);
      if (!call) return;
      pending.delete(data.id);
      if (data.ok) call.resolve(data.result); else call.reject(data.error);
      return;
    }
    if (typeof data.event === 'string') {
      var handlers = listeners.get(data.event);
      if (!handlers) return;
      Array.from(handlers).forEach(function (handler) {
        try { handler({ event: data.event, payload: data.payload }); } catch (e) { console.error(e); }
      });
    }
  }

__TRANSPORT__

  function request(message) {
    return new Promise(function (resolve, reject) {
      if (closed) { reject(LOST); return; }
      message.id = nextId++;
      pending.set(message.id, { resolve: resolve, reject: reject });
      send(JSON.stringify(message));
    });
  }

  function invoke(command, args) {
    return request({ kind: 'invoke', command: String(command), args: args === undefined ? {} : args });
  }

  function listen(event, handler) {
    var name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Set());
    var entry = function (e) { handler(e); };
    listeners.get(name).add(entry);
    return Promise.resolve(function unlisten() {
      var set = listeners.get(name);
      if (set) set.delete(entry);
    });
  }

  var currentWindow = Object.freeze({
    hide: function () { return request({ kind: 'window', operation: 'hide' }); },
    minimize: function () { return request({ kind: 'window', operation: 'minimize' }); }
  });
  var app = Object.freeze({
    getVersion: function () { return Promise.resolve(__VERSION__); }
  });

  Object.defineProperty(window, '__QUILLO__', {
    value: Object.freeze({
      invoke: invoke, listen: listen, currentWindow: currentWindow, app: app, pageTest: __PAGE_TEST__,
      siteUrl: __SITE_URL__, doubleClickMs: __DOUBLE_CLICK_MS__
    }),
    writable: false, enumerable: false, configurable: false
  });
  start();
})();
)JS";

// The pages' server: the token comes in the address's fragment once; the script takes it out of
// the address bar at once and keeps it in the tab's session storage, so a reload of the tab still
// connects. Calls made before the socket opens wait in a queue.
constexpr std::string_view socket_transport = R"JS(  var TOKEN_KEY = 'quillo-bridge-token';
  var token = null;
  var found = /(?:^#|&)quillo-token=([A-Za-z0-9_-]+)/.exec(window.location.hash);
  if (found) {
    token = found[1];
    try { window.sessionStorage.setItem(TOKEN_KEY, token); } catch (e) { /* storage off: this load only */ }
    window.history.replaceState(null, '', window.location.pathname + window.location.search);
  } else {
    try { token = window.sessionStorage.getItem(TOKEN_KEY); } catch (e) { token = null; }
  }
  var queue = [];
  var socket = null;

  function send(text) {
    if (socket && socket.readyState === WebSocket.OPEN) socket.send(text); else queue.push(text);
  }

  // A page opened without the token (a typed address, the log's) says how to open it instead.
  function showTokenHelp() {
    function show() {
      var line = document.createElement('p');
      line.className = 'quillo-token-help';
      line.setAttribute('role', 'alert');
      line.textContent = 'This page talks to the running Quillo Voice only when it is opened with its ' +
        'bridge token: run scripts/open-pages.sh (or scripts/open-pages.sh quillo-bar.html) while ' +
        'build/quillovoice runs.';
      document.body.insertBefore(line, document.body.firstChild);
      document.querySelectorAll('.version-text').forEach(function (element) {
        element.textContent = 'Not connected';
      });
    }
    if (document.body) show(); else document.addEventListener('DOMContentLoaded', show);
  }

  function start() {
    if (!token) {
      fail('Bridge token missing: open the page from its address');
      showTokenHelp();
      return;
    }
    var url = 'ws://' + window.location.host + '__BRIDGE_PATH__?token=' + token +
      '&page=' + encodeURIComponent(window.location.pathname);
    try { socket = new WebSocket(url); } catch (e) { fail(LOST); return; }
    socket.onopen = function () {
      queue.forEach(function (text) { socket.send(text); });
      queue = [];
    };
    socket.onmessage = function (message) {
      var data;
      try { data = JSON.parse(message.data); } catch (e) { return; }
      receive(data);
    };
    socket.onclose = function () { queue = []; fail(LOST); };
  }
)JS";

// A desktop web view: the shell injects this script into the top frame only, with this run's
// token, which every message carries (a frame's own script knows none and is refused). Each
// document gets an id of its own, so answers meant for a document that has gone are dropped.
constexpr std::string_view desktop_transport = R"JS(  var TOKEN = '__TOKEN__';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var port = handlers ? handlers['__HANDLER__'] : null;
  var doc = Array.from(window.crypto.getRandomValues(new Uint8Array(16)), function (b) {
    return (b + 256).toString(16).slice(1);
  }).join('');

  function send(text) { port.postMessage(TOKEN + ' ' + doc + ' ' + text); }

  function startDragging(event) {
    if (event.button !== 0 || !(event.target instanceof Element)) return;
    var region = event.target.closest('[data-quillo-drag-region]');
    if (!region) return;
    var control = event.target.closest('button, a, input, textarea, select, [contenteditable], ' +
      '[data-quillo-no-drag]');
    if (control && region.contains(control)) return;
    event.preventDefault();
    request({ kind: 'window', operation: 'start_dragging' }).catch(function () {});
  }

  function start() {
    if (!port) { fail(LOST); return; }
    Object.defineProperty(window, '__QUILLO_DELIVER__', {
      value: function (text) {
        var data;
        try { data = JSON.parse(text); } catch (e) { return; }
        if (data && typeof data.id === 'number' && data.doc !== doc) return;
        receive(data);
      },
      writable: false, enumerable: false, configurable: false
    });
    document.addEventListener('mousedown', startDragging, true);
  }
)JS";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::string script_with(std::string_view transport, std::string_view version, std::string_view site_url,
                        bool page_test, std::optional<int> double_click_ms) {
  std::string script(core_template);
  replace_all(script, "__TRANSPORT__", transport);
  replace_all(script, "__VERSION__", json::dump_compact(json::OrderedJson(std::string(version))));
  replace_all(script, "__SITE_URL__", json::dump_compact(json::OrderedJson(std::string(site_url))));
  replace_all(script, "__PAGE_TEST__", page_test ? "true" : "false");
  replace_all(script, "__DOUBLE_CLICK_MS__", double_click_ms ? std::to_string(*double_click_ms) : "null");
  return script;
}

}  // namespace

std::string bridge_script(std::string_view version, std::string_view site_url, bool page_test) {
  std::string script = script_with(socket_transport, version, site_url, page_test, std::nullopt);
  replace_all(script, "__BRIDGE_PATH__", bridge_path);
  return script;
}

std::string desktop_bridge_script(std::string_view version, std::string_view site_url, bool page_test,
                                  std::string_view handler, std::string_view token,
                                  std::optional<int> double_click_ms) {
  std::string script = script_with(desktop_transport, version, site_url, page_test, double_click_ms);
  // Both are the shell's own: a handler name and a hexadecimal token need no escaping.
  replace_all(script, "__HANDLER__", handler);
  replace_all(script, "__TOKEN__", token);
  return script;
}

}  // namespace quillo::platform::headless
