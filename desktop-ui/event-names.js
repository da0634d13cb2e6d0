// The native events the pages listen to, by page: the one list that the pages' scripts subscribe
// from and that the page tests check against the program. The page loads it as a script
// (window.QuilloEventNames); node's test runner requires it.
(function (root, factory) {
  if (typeof module === 'object' && module.exports) module.exports = factory();
  else root.QuilloEventNames = factory();
})(typeof self !== 'undefined' ? self : this, function () {
  'use strict';

  return Object.freeze({
    // The main page, in every build, from its start-up on ("navigate" once the sign-in check may
    // show a view).
    main: Object.freeze([
      'accessibility-granted', 'accessibility-stale', 'auth-complete', 'auth-error', 'command-error',
      'command-instruction', 'command-partial', 'command-result', 'command-selection', 'command-state',
      'complexity-score', 'connection-status', 'dictation-complete', 'dictation-error', 'dictation-notice',
      'dictation-state', 'effective-mic', 'format-result', 'hotkey-error', 'jwt-expired', 'jwt-refreshed',
      'mic-check-level', 'mic-check-state', 'navigate', 'permission-status', 'permission-status-mic',
      'style-active', 'transcript-final', 'update-available', 'update-install-failed', 'update-installing',
      'usage-updated'
    ]),
    // The main page while a shortcut is being recorded.
    mainWhileRecordingShortcut: Object.freeze(['accessibility-granted', 'fn-key-recorded', 'fn-recording-error']),
    // The Vezov page.
    vezov: Object.freeze([
      'audio-level', 'command-error', 'command-result', 'command-state', 'dictation-complete', 'dictation-error',
      'dictation-state', 'pulse-hover', 'pulse-interactive-sync'
    ]),
    // The developer panel of the main page (developer builds only): the events it writes into its
    // event log, and those it hears for its live transcript overlay without logging them.
    developerLogged: Object.freeze([
      'dictation-state', 'dictation-error', 'dictation-notice', 'mic-check-state', 'transcript-final',
      'style-active', 'command-state', 'command-partial', 'command-instruction', 'command-result', 'command-error',
      'usage-updated', 'jwt-expired', 'connection-status', 'update-available', 'hotkey-error',
      'accessibility-granted', 'navigate', 'auth-complete', 'auth-error', 'context-debug', 'dictation-complete',
      'permission-status', 'fn-key-recorded', 'fn-recording-error', 'session-latency', 'complexity-score',
      'format-result'
    ]),
    developerUnlogged: Object.freeze(['audio-level', 'mic-check-level', 'transcript-partial', 'effective-mic']),
    // Heard by a page although this program never sends them.
    neverSent: Object.freeze([
      'accessibility-granted', 'accessibility-stale', 'context-debug', 'fn-key-recorded', 'fn-recording-error',
      'permission-status-mic'
    ]),
    // Sent by the program and heard by no page.
    unheard: Object.freeze(['ambiguity-score'])
  });
});
