// What both pages need of the shell's script bridge: command calls, and the words by which a raw
// or friendly error text counts as a connection or service failure. Loaded after the bridge and
// before each page's own script; it defines window.QuilloBridge and nothing else.
(function () {
  'use strict';

  var bridge = window.__QUILLO__ || null;

  // A command's result, or a rejection with its error text; without the bridge (a plain browser)
  // every call is refused.
  function invoke(command, args) {
    if (!bridge) return Promise.reject('Running in browser mode');
    return bridge.invoke(command, args || {});
  }

  var CONNECTION_WORDS = ['connection', 'timed out', 'websocket', 'server error', 'service temporarily unavailable',
    'service is busy', 'internet'];

  function isConnectionServiceError(text) {
    var lower = String(text).toLowerCase();
    return CONNECTION_WORDS.some(function (word) { return lower.indexOf(word) >= 0; });
  }

  window.QuilloBridge = Object.freeze({
    bridge: bridge,
    invoke: invoke,
    CONNECTION_WORDS: Object.freeze(CONNECTION_WORDS.slice()),
    isConnectionServiceError: isConnectionServiceError
  });
})();
