// The activity view's permission banner: the microphone (and, where the platform asks for it,
// accessibility) permission with its buttons, drawn from `permission-status` and
// `check_permissions_cmd`.
(window.__quilloViews = window.__quilloViews || []).push(function (app) {
  'use strict';

  var bridge = app.bridge;

  var BANNER_DONE_MS = 2000;
  var PERMISSION_RECHECK_MS = 500;
  var PERMISSION_RECHECKS = 40;

  var byId = app.byId;
  var el = app.el;

  var bannerTimer = null;

  function permissionControl(done, label) {
    if (done) return el('span', 'permission-done', '✓');
    var button = el('button', 'permission-button', label);
    button.type = 'button';
    return button;
  }

  function applyPermissions(status) {
    var record = status && typeof status === 'object' ? status : { mic: 'unknown', accessibility: 'unknown' };
    var banner = byId('permission-banner');
    var micDone = record.mic === 'granted';
    var accessibilityShown = record.platform === 'macos';
    var accessibilityDone = record.accessibility === 'granted' || record.accessibility === 'not_needed';
    clearTimeout(bannerTimer);
    if (micDone && accessibilityDone) {
      if (!banner.classList.contains('hidden')) {
        byId('permission-title').textContent = 'All set!';
        byId('permission-subtitle').textContent = 'Hold your hotkey to start dictating.';
        bannerTimer = setTimeout(function () { banner.classList.add('hidden'); }, BANNER_DONE_MS);
      }
      return;
    }
    banner.classList.remove('hidden');
    byId('permission-title').textContent = 'Two quick permissions';
    var mic = byId('permission-mic-action');
    mic.textContent = '';
    var micControl = permissionControl(micDone, record.mic === 'denied' ? 'Open Settings' : 'Allow');
    micControl.setAttribute('data-permission-action', record.mic === 'denied' ? 'mic-settings' : 'mic-allow');
    mic.appendChild(micControl);
    byId('permission-accessibility-row').classList.toggle('hidden', !accessibilityShown);
    var access = byId('permission-accessibility-action');
    access.textContent = '';
    var accessControl = permissionControl(accessibilityDone, 'Open Settings');
    accessControl.setAttribute('data-permission-action', 'accessibility-settings');
    access.appendChild(accessControl);
    var pending = (micDone ? 0 : 1) + (accessibilityShown && !accessibilityDone ? 1 : 0);
    byId('permission-subtitle').textContent = pending === 1 ? 'Just one more permission needed.'
      : 'So Quillo can listen and type for you';
  }

  function refreshPermissionBanner() {
    if (!bridge) return Promise.resolve();
    return app.invoke('check_permissions_cmd').then(applyPermissions, function () { applyPermissions(null); });
  }

  function onPermissionAction(event) {
    var target = event.target.closest && event.target.closest('[data-permission-action]');
    if (!target || !bridge) return;
    var action = target.getAttribute('data-permission-action');
    var failed = function (err) { console.warn('Permission action failed:', err); };
    if (action === 'mic-allow') app.invoke('request_mic_permission').catch(failed);
    if (action === 'accessibility-settings') app.invoke('fix_accessibility').catch(failed);
    if (action === 'mic-settings') {
      app.invoke('open_system_settings', { pane: 'Privacy_Microphone' }).catch(failed);
      var left = PERMISSION_RECHECKS;
      var timer = setInterval(function () {
        refreshPermissionBanner();
        if (--left <= 0) clearInterval(timer);
      }, PERMISSION_RECHECK_MS);
    }
  }

  byId('permission-banner').addEventListener('click', onPermissionAction);
  app.register('permissions', {
    hooks: { refreshPermissionBanner: refreshPermissionBanner },
    events: {
      'permission-status': function (event) { applyPermissions(event ? event.payload : undefined); },
      'permission-status-mic': function (event) { if (event && event.payload === 'unknown') refreshPermissionBanner(); },
      'accessibility-granted': function () { refreshPermissionBanner(); }
    },
    // The permissions belong to this computer, not to the account.
    signIn: null,
    signOut: null
  });
});
