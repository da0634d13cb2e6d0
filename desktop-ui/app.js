// The main window's page script: one strict-mode closure, run once when index.html loads. All state
// lives in its variables and in local storage. User texts are always set as text, never as markup.
(function () {
  'use strict';

  // The shell's script bridge (bridge-client.js), looked up once: without it the page runs in
  // browser mode.
  var shared = window.QuilloBridge;
  var bridge = shared.bridge;
  var invoke = shared.invoke;
  var isConnectionServiceError = shared.isConnectionServiceError;

  var VIEWS = ['login', 'activity', 'account', 'customization', 'settings'];
  var VIEW_ALIASES = { home: 'activity', referrals: 'account' };
  var TOAST_DURATION_MS = 4000;
  var TOAST_FADE_MS = 200;
  var DEBOUNCE_MS = 250;
  var BROWSER_MODE_TEXT = 'Running in browser mode — some features require the desktop app';
  // The product's web site (sign-in pages, referrals, support, the settings view's links): the
  // build's setting, which the bridge hands the page; none in browser mode.
  var SITE_ORIGIN = bridge && typeof bridge.siteUrl === 'string' ? bridge.siteUrl : '';
  var MAIN_EVENTS = window.QuilloEventNames.main;

  // Page state that the features share; lost when the page reloads.
  var state = {
    currentView: 'login',
    signedOut: false,
    authGeneration: 0,
    profile: null,
    recording: false,
    connected: false,
    debugBuild: false,
    referralsGeneration: -1,
    // The signed-in user's access token (the session view keeps it); null while signed out.
    accessToken: null
  };

  // The main page's scripts (views/*.js and app.js's own features) in the order their steps run:
  // their event handlers for one event, their steps after every sign-in and at every sign-out.
  // "events" writes the recording flag and comes last, so that every other view still sees the
  // flag of the dictation that is ending when "idle" arrives.
  var VIEW_SCRIPTS = ['auth', 'account', 'customization', 'activity', 'permissions', 'reports', 'details', 'settings',
    'hotkeys', 'events'];

  function noop() {}
  function resolved() { return Promise.resolve(); }
  function no() { return false; }

  // Every hook one view offers the others, by the view that fills it, with what a call does until
  // it is filled. A view fills only its own hooks, each once (see register below).
  var HOOKS = {
    auth: {
      initAuth: resolved,                 // the start-up sign-in check
      refreshProfile: resolved,           // the full profile, (attempts, delay between them)
      stopProfilePolling: noop,
      loadSettingsProfile: resolved,      // the settings view's own profile request
      openExternal: resolved,             // a web address, through the shell or a new window
      onVisible: noop,                    // the window shows again
      refreshAccessToken: function () { return Promise.resolve(false); },  // true: a new token is in place
      tokenExpiry: function () { return null; }  // a token's `exp` (seconds since 1970), or null
    },
    account: {
      renderAccountTexts: noop,
      refreshGreeting: noop,
      loadReferrals: noop,
      applyFetchedProfile: noop,          // a full profile record from the service
      setPartialProfile: noop,            // a sign-in answer's user, until the full profile comes
      fetchStats: noop,
      forgetProfileAndStats: noop
    },
    activity: {
      loadActivityHistory: resolved,
      markEntryReported: noop,            // an entry the service took a report of
      redrawActivityHint: noop,           // the empty list's shortcut, after the shortcut changed
      openReviewPrompt: noop,
      showCommandCard: noop               // the Vaver Avor card alone: "copying" ... "done"
    },
    permissions: {
      refreshPermissionBanner: resolved
    },
    reports: {
      openReport: noop                    // the report modal of an entry
    },
    details: {
      openDictationDetail: noop,
      openCommandDetail: noop,
      closeDictationDetail: no,           // true when it was open
      closeCommandDetail: no
    },
    customization: {
      loadUserData: resolved,             // vocabulary, App Styles and Quick Phrases
      renderAppStyleCards: noop
    },
    settings: {
      loadSettingsData: noop,
      startMicPolling: noop,
      stopMicPolling: noop,
      renderUpdateNotices: noop,
      offerUpdate: noop                   // a version offered, as an update check offers it
    },
    hotkeys: {
      drawDefaultHotkeys: noop,
      requestSavedHotkeys: noop,
      markHotkeysFailed: noop,            // get_hotkey_status answered false at start-up
      formatHotkeyDisplay: function () { return document.createElement('span'); },
      dictationShortcut: function () { return ''; }
    }
  };

  var hooks = {};
  var hookOwner = {};
  Object.keys(HOOKS).forEach(function (owner) {
    Object.keys(HOOKS[owner]).forEach(function (name) {
      hooks[name] = HOOKS[owner][name];
      hookOwner[name] = owner;
    });
  });

  // Each view's registration: its event handlers by event name, and its steps after a sign-in and
  // at a sign-out (null for a view that keeps nothing of the user).
  var registered = {};

  // ---- local storage ---------------------------------------------------------------------------

  function storageGet(key) {
    try { return window.localStorage.getItem(key); } catch (e) { return null; }
  }

  // ---- elements --------------------------------------------------------------------------------

  function byId(id) { return document.getElementById(id); }

  // A new element with its class and its text (set as text, never as markup).
  function el(tag, className, text) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  // ---- views -----------------------------------------------------------------------------------

  function showView(name) {
    var view = Object.prototype.hasOwnProperty.call(VIEW_ALIASES, name) ? VIEW_ALIASES[name] : name;
    if (VIEWS.indexOf(view) < 0) return;
    VIEWS.forEach(function (v) {
      byId('view-' + v).classList.remove('active');
    });
    byId('view-' + view).classList.add('active');
    state.currentView = view;
    document.body.setAttribute('data-view', view);
    document.querySelectorAll('.top-bar .tab').forEach(function (tab) {
      tab.classList.toggle('active', tab.getAttribute('data-view') === view);
    });
    if (view !== 'login') {
      hooks.renderAccountTexts();
      hooks.renderUpdateNotices();
    }
    if (view === 'settings') {
      hooks.loadSettingsData();
      hooks.startMicPolling();
    } else {
      hooks.stopMicPolling();
    }
    if (view === 'activity') {
      hooks.refreshGreeting();
      hooks.refreshPermissionBanner();
    }
    if (view === 'account' && state.referralsGeneration !== state.authGeneration) hooks.loadReferrals();
    if (view !== 'login' && state.accessToken && !(state.profile && state.profile.createdAt)) {
      hooks.refreshProfile(3, 250);
    }
    syncPulseVisibility();
  }

  // The native side asks for a view; only "login" is honoured before a profile is loaded.
  function onNavigate(event) {
    var view = event ? event.payload : undefined;
    if (typeof view !== 'string') return;
    if (view !== 'login' && !state.profile) return;
    showView(view);
  }

  // The Vezov window is wanted while someone is signed in and a view other than login shows.
  function syncPulseVisibility() {
    if (!bridge) return;
    var wanted = Boolean(state.accessToken) && !state.signedOut && state.currentView !== 'login' &&
      storageGet('pulse-visible') !== 'false';
    invoke(wanted ? 'show_quillo_bar' : 'hide_quillo_bar').catch(function (err) {
      console.warn('Vezov visibility failed:', err);
    });
  }

  // ---- toasts ----------------------------------------------------------------------------------

  function showToast(message, type, duration) {
    var container = byId('toast-container');
    var toast = document.createElement('div');
    toast.className = 'toast' + (type ? ' ' + type : '');
    toast.setAttribute('role', type === 'error' ? 'alert' : 'status');
    toast.textContent = String(message);
    container.appendChild(toast);
    var shownFor = typeof duration === 'number' ? duration : TOAST_DURATION_MS;
    setTimeout(function () {
      toast.classList.add('fading');
      setTimeout(function () { toast.remove(); }, TOAST_FADE_MS);
    }, shownFor);
    return toast;
  }

  // Copies a text to the clipboard and says so in a success toast.
  function copyText(text, message) {
    if (!navigator.clipboard) return Promise.resolve();
    return navigator.clipboard.writeText(String(text)).then(function () {
      showToast(message, 'success');
    }, function (err) {
      console.warn('Copy failed:', err);
    });
  }

  // ---- de-bounced buttons ------------------------------------------------------------------------

  // One runner per element for both pointer-up and click, so one tap runs the handler once. The
  // target is a selector, or one element (for controls a view draws after start-up).
  function bind(selector, handler) {
    var elements = typeof selector === 'string' ? document.querySelectorAll(selector) : [selector];
    elements.forEach(function (element) {
      var lastAccepted = -Infinity;
      function runner(event) {
        event.preventDefault();
        var now = Date.now();
        if (now - lastAccepted < DEBOUNCE_MS) return;
        lastAccepted = now;
        handler(event);
      }
      element.addEventListener('pointerup', runner);
      element.addEventListener('click', runner);
    });
  }

  // ---- error texts -----------------------------------------------------------------------------

  // The text shown for an error text: the first row whose `find` occurs in it (a text, or a list
  // of texts that must all occur) gives `shown`. `program` holds the texts as the program sends
  // them, with {} where it puts a detail (the page tests find each in the program's sources), and
  // beside a text the row must be found by, an example of it; `service` texts come from the web
  // service and are passed on as they are. The three rows with
  // neither match texts that nothing sends on this platform.
  var FRIENDLY_ERRORS = [
    { find: 'HTTP 502', shown: 'Service temporarily unavailable — try again',
      program: [['HTTP {}', 'HTTP 502 Bad Gateway']] },
    { find: 'HTTP 503', shown: 'Service temporarily unavailable — try again',
      program: [['Token request failed: {}', 'Token request failed: HTTP 503 Service Unavailable']] },
    { find: 'HTTP 5', shown: 'Server error — try again in a moment',
      program: [['HTTP {}', 'HTTP 500 Internal Server Error']] },
    { find: 'WebSocket closed', shown: 'Connection lost — reconnecting...',
      program: ['WebSocket closed: code={}, reason={}'] },
    { find: 'WebSocket connection failed', shown: 'Connection failed — check your internet',
      program: ['WebSocket connection failed: {}'] },
    { find: 'Unknown provider', shown: 'Connection failed', program: ['Unknown provider: {}'] },
    { find: 'Clipboard error', shown: "Couldn't access clipboard" },
    { find: 'Failed to read clipboard', shown: "Couldn't access clipboard", program: ['Failed to read clipboard: {}'] },
    { find: 'Copy dispatch failed', shown: "Couldn't copy selected text" },
    { find: 'init failed', shown: 'Text input failed — restart app', program: ['{} init failed: {}'] },
    { find: 'Key press failed', shown: 'Text input failed — restart app', program: ['Key press failed: {}'] },
    { find: 'Key click failed', shown: 'Text input failed — restart app', program: ['Key click failed: {}'] },
    { find: 'Key release failed', shown: 'Text input failed — restart app', program: ['Key release failed: {}'] },
    { find: 'Text injection failed', shown: "Couldn't paste text — try Ctrl+V manually",
      program: ['Text injection failed: {}'] },
    { find: 'Paste failed', shown: "Couldn't paste text — try Ctrl+V manually", program: ['Paste failed: {}'] },
    { find: 'Failed to paste result', shown: "Couldn't paste text — try Ctrl+V manually",
      program: ['Failed to paste result: {}'] },
    { find: 'Not authenticated', shown: 'Session expired — please sign in', program: ['Not authenticated'] },
    { find: 'set JWT first', shown: 'Session expired — please sign in' },
    { find: 'Token request failed', shown: 'Connection issue — try again', program: ['Token request failed: {}'] },
    { find: 'Command request failed', shown: 'Connection issue — try again', program: ['Command request failed: {}'] },
    { find: 'Token exchange failed', shown: 'Sign-in failed — please try again', program: ['Token exchange failed: {}'] },
    { find: 'Unknown message format', shown: 'Unexpected response from speech service',
      program: ['Unknown message format: {}'] },
    { find: 'No text selected', shown: 'Vaver Avor works on selected text — highlight text first',
      program: ['No text selected'] },
    { find: 'Vaver Avor was not sure how to make that change',
      shown: 'Vaver Avor was not sure how to make that change — try being a bit more specific',
      service: ['Vaver Avor was not sure how to make that change'] },
    { find: 'Vaver Avor could not make that removal cleanly',
      shown: 'Vaver Avor could not make that removal cleanly — try a smaller selection or say exactly what to remove',
      service: ['Vaver Avor could not make that removal cleanly'] },
    { find: ['too long', '10,000'], shown: 'Selected text is too long — 10,000 character limit',
      program: ['Selected text too long — 10,000 character limit'] },
    { find: '1-10000 chars', shown: 'Selected text is too long — 10,000 character limit',
      service: ['text must be 1-10000 chars'] },
    { find: 'too long and got truncated', shown: 'Result was too long — try selecting less text',
      service: ['Result too long and got truncated'] }
  ];

  // A test is a text that must occur, or a list of texts that must all occur.
  function matches(raw, test) {
    if (Array.isArray(test)) return test.every(function (part) { return raw.indexOf(part) >= 0; });
    return raw.indexOf(test) >= 0;
  }

  function friendlyError(raw) {
    if (typeof raw !== 'string') return raw;
    for (var i = 0; i < FRIENDLY_ERRORS.length; i++) {
      if (matches(raw, FRIENDLY_ERRORS[i].find)) return FRIENDLY_ERRORS[i].shown;
    }
    return raw;
  }

  // ---- hardening -------------------------------------------------------------------------------

  function isTextField(element) {
    if (!element) return false;
    var tag = element.tagName;
    return tag === 'INPUT' || tag === 'TEXTAREA' || element.isContentEditable === true;
  }

  function harden() {
    document.addEventListener('contextmenu', function (event) { event.preventDefault(); }, true);
    document.addEventListener('keydown', function (event) {
      if (event.key === 'Escape') {
        if (!hooks.closeDictationDetail()) hooks.closeCommandDetail();
        return;
      }
      if (!(event.ctrlKey || event.metaKey) || isTextField(event.target)) return;
      var key = typeof event.key === 'string' ? event.key.toLowerCase() : '';
      if (key.length === 1 && 'jrpfgua'.indexOf(key) >= 0) event.preventDefault();
    }, true);
    document.addEventListener('dragover', function (event) { event.preventDefault(); });
    document.addEventListener('drop', function (event) { event.preventDefault(); });
  }

  // ---- modals ----------------------------------------------------------------------------------

  function openModal(overlay) { overlay.classList.remove('hidden'); }
  function closeModal(overlay) { overlay.classList.add('hidden'); }

  // Overlays marked data-overlay-close close on a pointer-up on the overlay itself, not its card.
  function installModalConventions() {
    document.addEventListener('pointerup', function (event) {
      var target = event.target;
      if (target && target.classList && target.classList.contains('modal-overlay') &&
          target.hasAttribute('data-overlay-close')) {
        closeModal(target);
      }
    });
  }

  // ---- window chrome ---------------------------------------------------------------------------

  function bindChrome() {
    bind('[data-window="close"]', function () {
      if (!bridge) return;
      bridge.currentWindow.hide().catch(function (err) { console.warn('Hiding the window failed:', err); });
    });
    bind('[data-window="minimize"]', function () {
      if (!bridge) return;
      bridge.currentWindow.minimize().catch(function (err) { console.warn('Minimizing the window failed:', err); });
    });
    bind('.top-bar .tab', function (event) {
      showView(event.currentTarget.getAttribute('data-view'));
    });
    bind('.top-bar .avatar', function () {
      if (state.currentView !== 'login') showView('account');
    });
  }

  // The developer panel (developer builds only) builds its own elements and uses these of the page.
  function loadDevPanel() {
    window.__quilloDevPanel = {
      bridge: bridge,
      invoke: invoke,
      showToast: showToast,
      showView: showView,
      el: el,
      hooks: hooks,
      profile: function () { return state.profile; },
      accessToken: function () { return state.accessToken; },
      tokenExpiry: function (token) { return hooks.tokenExpiry(token); },
      refreshAccessToken: function () { return hooks.refreshAccessToken(); }
    };
    var sheet = document.createElement('link');
    sheet.rel = 'stylesheet';
    sheet.href = 'dev-panel.css';
    document.head.appendChild(sheet);
    var script = document.createElement('script');
    script.src = 'dev-panel.js';
    document.body.appendChild(script);
  }

  // ---- start-up --------------------------------------------------------------------------------

  function errorMessage(err) {
    if (err && typeof err === 'object' && 'message' in err) return err.message;
    return String(err);
  }

  async function init() {
    bindChrome();
    // Every event of the main page is heard from here on; "navigate" only after the sign-in check.
    var listening = listenMainEvents();
    hooks.drawDefaultHotkeys();
    hooks.requestSavedHotkeys();

    if (!bridge) {
      showView('login');
      showToast(BROWSER_MODE_TEXT, 'error');
      return;
    }
    try {
      try {
        var version = await invoke('get_version');
        document.querySelectorAll('.version-text').forEach(function (element) {
          element.textContent = 'v' + version;
        });
      } catch (err) {
        console.warn('get_version failed:', err);
      }
      await invoke('get_connection_status').catch(function (err) {
        console.warn('get_connection_status failed:', err);
      });
      var hotkeysOk = await invoke('get_hotkey_status').catch(function (err) {
        console.warn('get_hotkey_status failed:', err);
        return true;
      });
      if (hotkeysOk === false) hooks.markHotkeysFailed();
      await listening;
      await bridge.listen('navigate', onNavigate);
      await hooks.initAuth();
      var authenticated = Boolean(state.accessToken) && !state.signedOut;
      await invoke('mark_auth_ready', { authenticated: authenticated }).catch(function (err) {
        console.warn('mark_auth_ready failed:', err);
      });
      syncPulseVisibility();
      try {
        state.debugBuild = (await invoke('is_dev_build')) === true;
        if (state.debugBuild) loadDevPanel();
      } catch (err) {
        // Without an answer this is no developer build.
      }
      if (state.currentView === 'activity') {
        hooks.loadUserData();
        hooks.loadActivityHistory();
      }
      hooks.renderAppStyleCards();
    } catch (err) {
      showToast('Init error: ' + errorMessage(err), 'error');
      hooks.stopProfilePolling();
      showView('login');
    }
  }

  // Each view's script (views/*.js, loaded before this one) queues a function on
  // window.__quilloViews; it is called once here, before start-up, with the framework, and calls
  // register once with its name and what it offers: `hooks` (only those HOOKS gives it), `events`
  // (handlers by event name, from the main page's list), and its `signIn` and `signOut` steps.
  function register(view, offered) {
    if (VIEW_SCRIPTS.indexOf(view) < 0 || registered[view]) throw new Error('View registered twice or unknown: ' + view);
    if (!('signIn' in offered) || !('signOut' in offered)) throw new Error('View without its session steps: ' + view);
    Object.keys(offered.hooks || {}).forEach(function (name) {
      if (hookOwner[name] !== view) throw new Error('Hook ' + name + ' is not ' + view + '\'s');
      hooks[name] = offered.hooks[name];
    });
    Object.keys(offered.events || {}).forEach(function (name) {
      if (MAIN_EVENTS.indexOf(name) < 0) throw new Error('Event ' + name + ' is not the main page\'s');
    });
    registered[view] = { events: offered.events || {}, signIn: offered.signIn, signOut: offered.signOut };
  }

  function eachView(step) {
    VIEW_SCRIPTS.forEach(function (view) { step(registered[view], view); });
  }

  // One listener per event of the main page; it hands the event to every view's handler in the
  // order of VIEW_SCRIPTS.
  function listenMainEvents() {
    if (!bridge) return Promise.resolve();
    return Promise.all(MAIN_EVENTS.filter(function (name) { return name !== 'navigate'; }).map(function (name) {
      var handlers = [];
      eachView(function (view) { if (view.events[name]) handlers.push(view.events[name]); });
      if (handlers.length === 0) throw new Error('No view handles ' + name);
      return bridge.listen(name, function (event) {
        handlers.forEach(function (handler) {
          try {
            handler(event);
          } catch (err) {
            console.error('Handling ' + name + ' failed:', err);
          }
        });
      });
    }));
  }

  // After every sign-in (the profile is loading; `profileSettled` settles when that load does).
  function runSignInSteps(profileSettled) {
    var settled = Promise.resolve(profileSettled).then(noop, noop);
    eachView(function (view) { if (view.signIn) view.signIn(settled); });
  }

  // At every sign-out, once the session's token is gone: each view forgets what it holds of the
  // user. `leaving` names the account that signed out, read before any step resets the profile.
  function runSignOutSteps() {
    var profile = state.profile;
    var leaving = { email: profile && typeof profile.email === 'string' && profile.email !== '' ? profile.email : null };
    eachView(function (view, name) {
      if (!view.signOut) return;
      try {
        view.signOut(leaving);
      } catch (err) {
        console.warn('Sign-out step of ' + name + ' failed:', err);
      }
    });
  }

  // Helpers a view offers to the page tests, merged into the page-test object below.
  var viewTestHelpers = {};
  var framework = {
    bridge: bridge,
    state: state,
    hooks: hooks,
    register: register,
    siteOrigin: SITE_ORIGIN,
    invoke: invoke,
    storageGet: storageGet,
    byId: byId,
    el: el,
    showView: showView,
    onNavigate: onNavigate,
    syncPulseVisibility: syncPulseVisibility,
    runSignInSteps: runSignInSteps,
    runSignOutSteps: runSignOutSteps,
    showToast: showToast,
    copyText: copyText,
    bind: bind,
    friendlyError: friendlyError,
    isConnectionServiceError: isConnectionServiceError,
    isTextField: isTextField,
    openModal: openModal,
    closeModal: closeModal,
    errorMessage: errorMessage,
    testHelpers: viewTestHelpers
  };
  (window.__quilloViews || []).forEach(function (queued) { queued(framework); });
  VIEW_SCRIPTS.forEach(function (view) {
    if (!registered[view]) throw new Error('View not registered: ' + view);
  });

  harden();
  installModalConventions();
  document.addEventListener('visibilitychange', function () {
    if (document.visibilityState === 'visible') hooks.onVisible();
  });

  // Page tests reach the helpers through one object; the shell asks for it only in its test run.
  if (bridge && bridge.pageTest === true) {
    window.__quilloPageTest = {
      state: state,
      hooks: hooks,
      showView: showView,
      onNavigate: onNavigate,
      syncPulseVisibility: syncPulseVisibility,
      showToast: showToast,
      bind: bind,
      friendlyError: friendlyError,
      friendlyErrors: FRIENDLY_ERRORS,
      isConnectionServiceError: isConnectionServiceError,
      openModal: openModal,
      closeModal: closeModal
    };
    Object.keys(viewTestHelpers).forEach(function (name) {
      window.__quilloPageTest[name] = viewTestHelpers[name];
    });
  }

  var ready = init();
  if (window.__quilloPageTest) window.__quilloPageTest.ready = ready;
})();
