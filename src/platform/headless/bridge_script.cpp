// The script bridge that every page of the program gets: `invoke`, `listen`, the page's own window
// and the application's version, over the WebSocket of the pages' server.
#include "json/json.hpp"
#include "platform/headless/page_server.hpp"

namespace quillo::platform::headless {
namespace {

// The token comes in the address's fragment once; the script takes it out of the address bar at
// once and keeps it in the tab's session storage, so a reload of the tab still connects.
constexpr std::string_view script_template = R"JS((function () {
  'use strict';
  var TOKEN_KEY = 'quillo-bridge-token';
  var token = null;
  var found = /(?:^#|&)quillo-token=([A-Za-z0-9_-]+)/.exec(window.location.hash);
  if (found) {
    token = found[1];
    try { window.sessionStorage.setItem(TOKEN_KEY, token); } catch (e) { /* storage off: this load only */ }
    window.history.replaceState(null, '', window.location.pathname + window.location.search);
  } else {
    try { token = window.sessionStorage.getItem(TOKEN_KEY); } catch (e) { token = null; }
  }

  var LOST = 'Bridge connection lost';
  var nextId = 1;
  var pending = new Map();
  var listeners = new Map();
  var queue = [];
  var socket = null;
  var closed = false;

  function fail(message) {
    closed = true;
    queue = [];
    pending.forEach(function (call) { call.reject(message); });
    pending.clear();
  }

  function connect() {
    if (!token) { fail('Bridge token missing: open the page from its address'); return; }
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
    };
    socket.onclose = function () { fail(LOST); };
  }

  function request(message) {
    return new Promise(function (resolve, reject) {
      if (closed) { reject(LOST); return; }
      message.id = nextId++;
      pending.set(message.id, { resolve: resolve, reject: reject });
      var text = JSON.stringify(message);
      if (socket && socket.readyState === WebSocket.OPEN) socket.send(text); else queue.push(text);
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
      invoke: invoke, listen: listen, currentWindow: currentWindow, app: app, pageTest: __PAGE_TEST__
    }),
    writable: false, enumerable: false, configurable: false
  });
  connect();
})();
)JS";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::string bridge_script(std::string_view version, bool page_test) {
  std::string script(script_template);
  replace_all(script, "__BRIDGE_PATH__", bridge_path);
  replace_all(script, "__VERSION__", json::dump_compact(json::OrderedJson(std::string(version))));
  replace_all(script, "__PAGE_TEST__", page_test ? "true" : "false");
  return script;
}

}  // namespace quillo::platform::headless
