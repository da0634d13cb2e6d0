// The main page's events that belong to no single view: the recording flag, the web service's
// reachability and the accessibility warning. This is the only writer of the recording flag; it
// runs after every other view's handler of the same event (see VIEW_SCRIPTS in app.js).
(window.__quilloViews = window.__quilloViews || []).push(function (app) {
  'use strict';

  var RECORDING_STATES = ['starting', 'recording', 'requesting_token', 'styling'];
  var STALE_ACCESSIBILITY_TEXT = 'Toggle Quillo OFF then ON in Accessibility settings';
  var STALE_ACCESSIBILITY_MS = 8000;

  function payloadOf(event) { return event ? event.payload : undefined; }

  app.register('events', {
    events: {
      'dictation-state': function (event) {
        var payload = payloadOf(event);
        var value = typeof payload === 'string' ? payload : payload && payload.state;
        if (RECORDING_STATES.indexOf(value) >= 0) app.state.recording = true;
        else if (value === 'idle') app.state.recording = false;
      },
      'connection-status': function (event) {
        app.state.connected = payloadOf(event) === true;
      },
      'accessibility-stale': function (event) {
        var text = payloadOf(event);
        app.showToast(typeof text === 'string' && text ? text : STALE_ACCESSIBILITY_TEXT, 'warning',
          STALE_ACCESSIBILITY_MS);
      }
    },
    signIn: null,
    signOut: function () { app.state.recording = false; }
  });
});
