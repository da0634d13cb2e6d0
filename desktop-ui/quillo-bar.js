// The Vezov window's page: the resting pill that toggles hands-free dictation, and the expanded
// capsule with the live waveform, the status label, the timer and the stop button while a
// dictation or a Vaver Avor runs. The window's size and mouse input follow the pill.
(function () {
  'use strict';

  // The bridge's calls and the connection-error words both pages share (bridge-client.js).
  var shared = window.QuilloBridge;
  var bridge = shared.bridge;
  var invoke = shared.invoke;

  // Bar 1 to bar 9 of the waveform; heights are fractions of the usable height.
  var MAX_HEIGHT = [0.22, 0.34, 0.68, 0.60, 1.0, 0.60, 0.68, 0.34, 0.22];
  var MIN_HEIGHT = [0.10, 0.16, 0.28, 0.24, 0.54, 0.24, 0.28, 0.16, 0.10];
  var REACTIVITY = [0.28, 0.40, 0.64, 0.56, 0.34, 0.56, 0.64, 0.40, 0.28];
  var SWAY = [0.032, 0.050, 0.082, 0.070, 0.040, 0.070, 0.082, 0.050, 0.032];
  var BAR_X = [0.00, 2.58, 5.16, 7.74, 10.32, 12.90, 15.48, 18.06, 20.64];
  var BAR_WIDTH = [1.38, 1.42, 1.42, 1.38, 1.46, 1.38, 1.40, 1.40, 1.38];
  var CANVAS_MIDDLE = 11;
  var USABLE_HEIGHT = 17.2;
  var SHORTEST_BAR = 1.4;

  var LIVE_FRAME_MS = 33;
  var IDLE_FRAME_MS = 42;
  // The bars follow the idle motion's targets so closely that frames further back than this make
  // no difference to their heights: of a longer rest only the phases are counted.
  var IDLE_FRAMES_THAT_SHAPE = 200;
  var ERROR_LABEL_MS = 1000;
  var CLICK_MAX_MS = 200;
  var CLICK_MAX_MOVE_PX = 5;
  var AFTER_DOUBLE_CLICK_MS = 400;
  // A click toggles only once it is clear that no second click of a double-click follows: after the
  // desktop's double-click time, which the web view counts a second press by (GTK's 400 ms where
  // the shell names none).
  var DOUBLE_CLICK_WAIT_MS = bridge && typeof bridge.doubleClickMs === 'number' && bridge.doubleClickMs > 0
    ? bridge.doubleClickMs : 400;

  var LISTENING = 'Listening';
  var LISTENING_COMMAND = 'Listening (Vaver Avor)';
  var WRITING = 'Writing';

  // The first row whose words occur in the raw error text names the label.
  var ERROR_LABELS = [
    [['timed out'], 'Connection timed out'],
    [['busy'], 'Service busy'],
    [['server error', 'service temporarily unavailable'], 'Server error'],
    [['internet'], 'Check internet'],
    [['connection', 'websocket'], 'Connection failed']
  ];

  var wrap = document.getElementById('pill-wrap');
  var pill = document.getElementById('pill');
  var iconSlot = document.getElementById('icon-slot');
  var wave = document.getElementById('wave');
  var barGroup = document.getElementById('bars');
  var label = document.getElementById('label');
  var timer = document.getElementById('timer');
  var stopButton = document.getElementById('stop');

  var s = {
    mode: null,
    active: false,
    processing: false,
    pillActive: false,
    windowExpanded: false,
    interactive: true,
    hintSuppressed: false,
    collapsing: false,
    collapses: 0,
    hoverLook: false,
    sessionStart: null,
    heights: MIN_HEIGHT.slice(),
    smoothed: 0,
    audioPhase: 0,
    idlePhase: 0,
    hoverPhase: 0,
    latestLevel: 0
  };
  var timers = { live: null, decay: null, clock: null, collapse: null, click: null };
  // The idle motion's clock: whether it runs and the time of its last frame (see settleIdle).
  var idle = { running: false, frameAt: 0 };
  var click = { downAt: null, x: 0, y: 0, ignoreUntil: -Infinity };

  function callQuietly(command, args) {
    invoke(command, args).catch(function (err) { console.warn(command + ' failed:', err); });
  }

  // ---- window frame and mouse input -------------------------------------------------------

  function syncWindowFrame(expanded) {
    if (expanded === s.windowExpanded) return Promise.resolve();
    s.windowExpanded = expanded;
    return invoke('sync_pulse_window', { expanded: expanded }).catch(function (err) {
      console.warn('Vezov resize failed:', err);
    });
  }

  function setInteractive(interactive) {
    if (interactive === s.interactive) return;
    s.interactive = interactive;
    callQuietly('set_pulse_interactive', { interactive: interactive });
  }

  // ---- looks ------------------------------------------------------------------------------

  function setHoverLook(on) {
    settleIdle();
    s.hoverLook = on;
    pill.classList.toggle('hover', on);
    wrap.classList.toggle('hinted', on);
  }

  function setLooks(looks) {
    ['non-recording', 'recording', 'processing'].forEach(function (look) {
      pill.classList.toggle(look, looks.indexOf(look) >= 0);
    });
  }

  function flashOnce() {
    pill.classList.remove('flash');
    void pill.offsetWidth;  // restarts the animation
    pill.classList.add('flash');
  }
  pill.addEventListener('animationend', function (event) {
    if (event.animationName === 'pill-flash') pill.classList.remove('flash');
  });

  // ---- waveform ---------------------------------------------------------------------------

  var bars = BAR_X.map(function (x, i) {
    var rect = document.createElementNS('http://www.w3.org/2000/svg', 'rect');
    rect.setAttribute('x', x.toFixed(2));
    rect.setAttribute('width', BAR_WIDTH[i].toFixed(2));
    rect.setAttribute('rx', '0.34');
    barGroup.appendChild(rect);
    return rect;
  });

  function drawBars() {
    var opacity = pill.classList.contains('processing') ? 0.6 : (s.active ? 0.98 : 0.76);
    barGroup.setAttribute('fill-opacity', String(opacity));
    bars.forEach(function (rect, i) {
      var height = Math.max(s.heights[i] * USABLE_HEIGHT, SHORTEST_BAR);
      rect.setAttribute('y', (CANVAS_MIDDLE - height / 2).toFixed(2));
      rect.setAttribute('height', height.toFixed(2));
    });
  }

  function clamp(value, low, high) { return Math.min(Math.max(value, low), high); }

  function liveFrame() {
    var raw = Math.min(s.latestLevel * 3.2, 1);
    s.smoothed = raw > s.smoothed ? 0.5 * s.smoothed + 0.5 * raw : 0.85 * s.smoothed + 0.15 * raw;
    var intensity = Math.sqrt(Math.min(s.smoothed / 0.25, 1));
    var lift = Math.pow(intensity, 0.72);
    s.audioPhase += 0.42 + 0.48 * intensity;
    pill.classList.toggle('speaking', intensity > 0.008);
    for (var i = 0; i < 9; i++) {
      var span = MAX_HEIGHT[i] - MIN_HEIGHT[i];
      var target = MIN_HEIGHT[i] + span * lift * 1.12 + intensity * REACTIVITY[i] * 0.22 +
        intensity * SWAY[i] * Math.sin(s.audioPhase + 0.72 * i);
      target = clamp(target, MIN_HEIGHT[i], MAX_HEIGHT[i]);
      s.heights[i] += 0.74 * (target - s.heights[i]);
    }
    drawBars();
  }

  function decayFrame() {
    var settled = true;
    for (var i = 0; i < 9; i++) {
      s.heights[i] += 0.15 * (MIN_HEIGHT[i] - s.heights[i]);
      if (Math.abs(s.heights[i] - MIN_HEIGHT[i]) >= 0.005) settled = false;
    }
    drawBars();
    if (settled) {
      pill.classList.remove('speaking');
      stopDecay();
    }
  }

  function idleFrame() {
    s.idlePhase += 0.22;
    s.hoverPhase += s.hoverLook ? 0.38 : 0.18;
    for (var i = 0; i < 9; i++) {
      var wobble = 0.08 * Math.sin(s.idlePhase + 0.55 * i);
      var hoverLift = s.hoverLook ? 0.14 * Math.sin(s.hoverPhase + 0.9 * i) + 0.08 : 0;
      var target = clamp(MIN_HEIGHT[i] * (0.96 + wobble + hoverLift), 0.038, MAX_HEIGHT[i]);
      s.heights[i] += 0.28 * (target - s.heights[i]);
    }
  }

  // The idle motion has a frame every 42 ms while it runs, skipped while active, processing or in a
  // mode. At rest its bars are hidden behind the static icon, so no timer wakes the page for them:
  // the frames due are worked out here, before anything they depend on changes (the state, the
  // hover look), when the motion stops, and when the page's state is read.
  function settleIdle() {
    if (!idle.running) return;
    var now = Date.now();
    var due = Math.floor((now - idle.frameAt) / IDLE_FRAME_MS);
    if (due <= 0) {
      if (now < idle.frameAt) idle.frameAt = now;  // the clock went back
      return;
    }
    idle.frameAt += due * IDLE_FRAME_MS;
    if (s.active || s.processing || s.mode) return;
    var unseen = Math.max(due - IDLE_FRAMES_THAT_SHAPE, 0);
    s.idlePhase += 0.22 * unseen;
    s.hoverPhase += (s.hoverLook ? 0.38 : 0.18) * unseen;
    for (var frame = unseen; frame < due; frame++) idleFrame();
    drawBars();
  }

  function startLive() {
    if (timers.live === null) timers.live = setInterval(liveFrame, LIVE_FRAME_MS);
  }
  function stopLive() {
    if (timers.live !== null) clearInterval(timers.live);
    timers.live = null;
    s.latestLevel = 0;
  }
  function startDecay() {
    if (timers.decay === null) timers.decay = setInterval(decayFrame, LIVE_FRAME_MS);
  }
  function stopDecay() {
    if (timers.decay !== null) clearInterval(timers.decay);
    timers.decay = null;
  }
  function startIdle() {
    if (idle.running) return;
    idle.running = true;
    idle.frameAt = Date.now();
  }
  function stopIdle() {
    settleIdle();
    idle.running = false;
  }
  function barsAtMinimum() {
    s.heights = MIN_HEIGHT.slice();
    drawBars();
  }

  // ---- timer ------------------------------------------------------------------------------

  function drawTimer() {
    var seconds = Math.floor((Date.now() - s.sessionStart) / 1000);
    var rest = seconds % 60;
    timer.textContent = Math.floor(seconds / 60) + ':' + (rest < 10 ? '0' : '') + rest;
  }
  function startTimer() {
    if (timers.clock !== null) return;
    s.sessionStart = Date.now();
    drawTimer();
    timers.clock = setInterval(drawTimer, 1000);
  }
  function stopTimer() {
    if (timers.clock !== null) clearInterval(timers.clock);
    timers.clock = null;
    s.sessionStart = null;
    timer.textContent = '';
  }

  // ---- expanding and collapsing -----------------------------------------------------------

  function expand(text) {
    if (timers.collapse !== null) clearTimeout(timers.collapse);
    timers.collapse = null;
    // An immediate collapse still under way ends here: the expanded pill shows at once, and the
    // next "idle" collapses it again.
    if (s.collapsing) {
      s.collapses += 1;
      s.collapsing = false;
      pill.classList.remove('hidden-now', 'no-transition');
    }
    if (!s.pillActive) {
      s.pillActive = true;
      setInteractive(true);
    }
    setHoverLook(false);
    pill.classList.add('expanded');
    label.textContent = text;
    syncWindowFrame(true);
  }

  function collapse() {
    settleIdle();
    if (timers.collapse !== null) clearTimeout(timers.collapse);
    timers.collapse = null;
    s.mode = null;
    s.active = false;
    s.processing = false;
    s.smoothed = 0;
    setLooks([]);
    pill.classList.remove('expanded', 'speaking', 'flash', 'hover');
    wrap.classList.remove('hinted');
    s.hoverLook = false;
    label.textContent = '';
    stopLive();
    stopDecay();
    startIdle();
    stopTimer();
    s.pillActive = false;
    setInteractive(false);
    return syncWindowFrame(false);
  }

  // The pill is hidden while the window shrinks, so the small window never shows the large pill.
  function collapseImmediate() {
    var collapseNumber = ++s.collapses;
    s.collapsing = true;
    pill.classList.add('hidden-now', 'no-transition');
    collapse().then(function () {
      requestAnimationFrame(function () {
        if (collapseNumber !== s.collapses) return;  // an expansion came first
        pill.classList.remove('hidden-now', 'no-transition');
        s.collapsing = false;
      });
    });
  }

  // An error label runs its full second: the "idle" that follows the error does not cut it short.
  function finishIdleNow() {
    if (s.collapsing || timers.collapse !== null) return;
    if (!s.pillActive && !s.mode && !pill.classList.contains('processing')) return;
    collapseImmediate();
  }

  // ---- states -----------------------------------------------------------------------------

  function startRecording(mode, text) {
    s.mode = mode;
    s.active = true;
    s.processing = false;
    setLooks(['recording']);
    stopIdle();
    stopDecay();
    barsAtMinimum();
    startLive();
    expand(text);
    startTimer();
  }

  function startProcessing(mode) {
    s.mode = mode;
    s.active = false;
    s.processing = true;
    stopLive();
    stopIdle();
    s.smoothed = 0;
    setLooks(['non-recording', 'processing']);
    startDecay();
    expand(WRITING);
  }

  function onDictationState(state) {
    switch (state) {
      case 'idle':
        finishIdleNow();
        break;
      case 'starting':
        s.mode = 'dictation';
        s.processing = false;
        setLooks(['non-recording']);
        expand(LISTENING);
        flashOnce();
        break;
      case 'recording':
        startRecording('dictation', LISTENING);
        break;
      case 'processing':
        startProcessing('dictation');
        break;
      case 'reconnecting':
        setLooks(['non-recording']);
        expand(WRITING);
        startTimer();
        break;
    }
  }

  function onCommandState(state) {
    switch (state) {
      case 'idle':
        finishIdleNow();
        break;
      case 'copying':
        s.mode = 'command';
        stopIdle();
        setLooks(['non-recording']);
        expand(LISTENING_COMMAND);
        startTimer();
        break;
      case 'recording':
        startRecording('command', LISTENING_COMMAND);
        break;
      case 'processing':
        startProcessing('command');
        break;
    }
  }

  // ---- errors -----------------------------------------------------------------------------

  function errorLabel(raw, fallback) {
    var lower = String(raw).toLowerCase();
    for (var i = 0; i < ERROR_LABELS.length; i++) {
      var row = ERROR_LABELS[i];
      if (row[0].some(function (word) { return lower.indexOf(word) >= 0; })) return row[1];
    }
    return fallback;
  }

  function onError(raw, fallback) {
    if (!shared.isConnectionServiceError(raw)) return;
    s.mode = null;
    s.active = false;
    s.processing = false;
    setLooks(['non-recording']);
    stopLive();
    stopDecay();
    stopIdle();
    stopTimer();
    expand(errorLabel(raw, fallback));
    timers.collapse = setTimeout(function () {
      timers.collapse = null;
      collapseImmediate();
    }, ERROR_LABEL_MS);
  }

  // ---- pointer ----------------------------------------------------------------------------

  stopButton.addEventListener('click', function (event) {
    event.stopPropagation();
    event.preventDefault();
    s.hintSuppressed = true;
    if (s.mode === 'dictation') {
      callQuietly(s.processing ? 'abort_dictation_processing' : 'stop_dictation');
    } else if (s.mode === 'command') {
      callQuietly(s.processing ? 'abort_command_processing' : 'stop_command');
    }
  });

  function cancelPendingToggle() {
    if (timers.click !== null) clearTimeout(timers.click);
    timers.click = null;
  }

  iconSlot.addEventListener('mousedown', function (event) {
    if (event.button !== 0) return;
    if (event.detail >= 2) cancelPendingToggle();
    click.downAt = event.timeStamp;
    click.x = event.screenX;
    click.y = event.screenY;
    callQuietly('set_pulse_click_instant');
  });

  iconSlot.addEventListener('mouseup', function (event) {
    if (event.button !== 0 || click.downAt === null) return;
    var downAt = click.downAt;
    click.downAt = null;
    var now = Date.now();
    if (now < click.ignoreUntil || event.detail >= 2) return;
    var box = iconSlot.getBoundingClientRect();
    var inside = event.clientX >= box.left && event.clientX <= box.right &&
      event.clientY >= box.top && event.clientY <= box.bottom;
    // The hold is measured on the events' own time stamps, the desktop's times of the press and the
    // release: a loaded desktop may hand the release to the page well after it happened.
    if (event.timeStamp - downAt >= CLICK_MAX_MS || Math.abs(event.screenX - click.x) >= CLICK_MAX_MOVE_PX ||
        Math.abs(event.screenY - click.y) >= CLICK_MAX_MOVE_PX || !inside || s.mode) {
      return;
    }
    cancelPendingToggle();
    timers.click = setTimeout(function () {
      timers.click = null;
      if (!s.mode) callQuietly('pulse_click_toggle_dictation_cmd');
    }, DOUBLE_CLICK_WAIT_MS);
  });

  iconSlot.addEventListener('dblclick', function (event) {
    event.preventDefault();
    cancelPendingToggle();
    click.ignoreUntil = Date.now() + AFTER_DOUBLE_CLICK_MS;
    callQuietly('reset_pulse_position');
  });

  pill.addEventListener('mouseenter', function () {
    if (!s.pillActive && !s.mode && !s.hintSuppressed) setHoverLook(true);
  });
  pill.addEventListener('mouseleave', function () {
    s.hintSuppressed = false;
    setHoverLook(false);
  });

  // The native cursor watcher also sees the pointer while the window lets clicks pass through.
  function onPulseHover(hovering) {
    // The pointer has left the pill, also when it left the wide capsule that is shrinking back: the
    // hint that a click on the stop button suppressed may show again at the next hover.
    if (!hovering) s.hintSuppressed = false;
    if (s.pillActive || s.mode) {
      setInteractive(true);
      setHoverLook(false);
    } else if (hovering) {
      setInteractive(true);
      if (!s.hintSuppressed) setHoverLook(true);
    } else {
      s.hintSuppressed = false;
      setHoverLook(false);
      setInteractive(false);
    }
  }

  document.addEventListener('contextmenu', function (event) { event.preventDefault(); });
  document.addEventListener('dragover', function (event) { event.preventDefault(); });
  document.addEventListener('drop', function (event) { event.preventDefault(); });

  // ---- start ------------------------------------------------------------------------------

  function payloadOf(event) { return event ? event.payload : undefined; }

  var handlers = {
    'dictation-state': function (e) { onDictationState(payloadOf(e)); },
    'dictation-complete': function () { finishIdleNow(); },
    'dictation-error': function (e) { onError(payloadOf(e), 'Dictation error'); },
    'audio-level': function (e) {
      var level = Number(payloadOf(e));
      s.latestLevel = isFinite(level) ? level : 0;
    },
    'command-state': function (e) { onCommandState(payloadOf(e)); },
    'command-result': function () { finishIdleNow(); },
    'command-error': function (e) { onError(payloadOf(e), 'Vaver Avor error'); },
    'pulse-hover': function (e) {
      var payload = payloadOf(e);
      onPulseHover(Boolean(payload && payload.hovering));
    },
    'pulse-interactive-sync': function (e) {
      var payload = payloadOf(e);
      s.interactive = Boolean(payload && payload.interactive);
    }
  };

  // A session already under way when the window was created.
  function takeOver(dictation, command) {
    settleIdle();
    if (dictation === 'recording') {
      startRecording('dictation', LISTENING);
    } else if (dictation === 'starting') {
      s.mode = 'dictation';
      setLooks(['non-recording']);
      expand(LISTENING);
      startTimer();
    } else if (command === 'recording') {
      startRecording('command', LISTENING_COMMAND);
    } else if (command === 'copying') {
      s.mode = 'command';
      setLooks(['non-recording']);
      expand(LISTENING_COMMAND);
      startTimer();
    } else if (command === 'processing') {
      s.mode = 'command';
      s.processing = true;
      setLooks(['non-recording', 'processing']);
      expand(WRITING);
      startTimer();
    }
  }

  function start() {
    drawBars();
    if (!bridge) return Promise.resolve();
    // Every event may change what the idle motion's due frames depend on: they are worked out first.
    var listening = Object.keys(handlers).map(function (name) {
      return bridge.listen(name, function (e) {
        settleIdle();
        handlers[name](e);
      });
    });
    var resync = Promise.all(listening).then(function () {
      return Promise.all([invoke('get_dictation_state'), invoke('get_command_state')]);
    }).then(function (states) {
      takeOver(states[0], states[1]);
    }, function () {
      // Without both answers the pill stays at rest until the next event.
    });
    setInteractive(false);
    startIdle();
    syncWindowFrame(false);
    return resync;
  }

  var ready = start();

  // Page tests read the drawn waveform and the animation state through one object.
  if (bridge && bridge.pageTest === true) {
    window.__quilloPageTest = {
      ready: ready,
      barHeights: function () {
        settleIdle();
        return bars.map(function (rect) { return Number(rect.getAttribute('height')); });
      },
      // The animation state exactly, for following the waveform's arithmetic frame by frame.
      wave: function () {
        settleIdle();
        return { heights: s.heights.slice(), smoothed: s.smoothed, audioPhase: s.audioPhase,
          idlePhase: s.idlePhase, hoverPhase: s.hoverPhase };
      }
    };
  }
})();
