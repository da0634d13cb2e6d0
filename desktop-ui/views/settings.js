// The settings view: the General switches and the language, the microphone with its check, the
// update controls, and the update notices that the other views show along the bottom.
(window.__quilloViews = window.__quilloViews || []).push(function (app) {
  'use strict';

  var MIC_POLL_MS = 2000;
  var MIC_KEY = 'quillo_mic_device';
  var PULSE_KEY = 'pulse-visible';
  var MIC_CHECK_IDLE_TEXT = 'Say a few words to make sure this microphone is working';
  // The site's origin until the sign-in view offers the shared setting (the native default).

  // "auto" first, English second, the rest by label.
  var LANGUAGES = [
    ['auto', 'Auto-detect'], ['en', 'English'], ['af', 'Afrikaans'], ['sq', 'Albanian'], ['ar', 'Arabic'],
    ['az', 'Azerbaijani'], ['eu', 'Basque'], ['be', 'Belarusian'], ['bn', 'Bengali'], ['bs', 'Bosnian'],
    ['bg', 'Bulgarian'], ['ca', 'Catalan'], ['zh', 'Chinese'], ['hr', 'Croatian'], ['cs', 'Czech'],
    ['da', 'Danish'], ['nl', 'Dutch'], ['et', 'Estonian'], ['fi', 'Finnish'], ['fr', 'French'],
    ['gl', 'Galician'], ['de', 'German'], ['el', 'Greek'], ['gu', 'Gujarati'], ['he', 'Hebrew'],
    ['hi', 'Hindi'], ['hu', 'Hungarian'], ['id', 'Indonesian'], ['it', 'Italian'], ['ja', 'Japanese'],
    ['kn', 'Kannada'], ['kk', 'Kazakh'], ['ko', 'Korean'], ['lv', 'Latvian'], ['lt', 'Lithuanian'],
    ['mk', 'Macedonian'], ['ms', 'Malay'], ['ml', 'Malayalam'], ['mr', 'Marathi'], ['no', 'Norwegian'],
    ['fa', 'Persian'], ['pl', 'Polish'], ['pt', 'Portuguese'], ['pa', 'Punjabi'], ['ro', 'Romanian'],
    ['ru', 'Russian'], ['sr', 'Serbian'], ['sk', 'Slovak'], ['sl', 'Slovenian'], ['es', 'Spanish'],
    ['sw', 'Swahili'], ['sv', 'Swedish'], ['tl', 'Tagalog'], ['ta', 'Tamil'], ['te', 'Telugu'],
    ['th', 'Thai'], ['tr', 'Turkish'], ['uk', 'Ukrainian'], ['ur', 'Urdu'], ['vi', 'Vietnamese'],
    ['cy', 'Welsh']
  ];

  var state = app.state;
  var settings = {
    previousLanguage: null,
    micFingerprint: null,
    micPoll: null,
    micCheckRunning: false,
    availableVersion: '',
    bannerDismissed: false
  };

  var byId = app.byId;

  function storageSet(key, value) {
    try { window.localStorage.setItem(key, value); } catch (e) { /* storage unavailable */ }
  }

  function storageRemove(key) {
    try { window.localStorage.removeItem(key); } catch (e) { /* storage unavailable */ }
  }

  function siteOrigin() {
    return app.siteOrigin;
  }

  function setLinks() {
    var origin = siteOrigin();
    byId('link-website').href = origin + '/';
    byId('link-privacy').href = origin + '/privacy';
    byId('link-terms').href = origin + '/terms';
    document.querySelectorAll('.update-whats-new').forEach(function (link) { link.href = origin + '/updates'; });
  }

  // An answer is applied only while the sign-in it was asked under still holds.
  function stillSignedIn(generation) {
    return !state.signedOut && state.authGeneration === generation;
  }

  // ---- opening the view ------------------------------------------------------------------------

  function loadSettingsData() {
    if (!app.bridge || state.signedOut) return;
    var generation = state.authGeneration;
    // The profile as the service has it now, through the page's own request.
    app.hooks.loadSettingsProfile();
    app.invoke('list_audio_devices').then(function (answer) {
      if (stillSignedIn(generation)) renderAudioDevices(answer, true);
    }, function () {
      if (stillSignedIn(generation)) app.showToast("Couldn't list microphones — using default", 'error');
    });
    [['get_autostart', 'setting-autostart'], ['get_context_awareness', 'setting-context'],
      ['get_auto_update_on_launch', 'setting-auto-update']].forEach(function (pair) {
      app.invoke(pair[0]).then(function (on) {
        if (stillSignedIn(generation) && typeof on === 'boolean') byId(pair[1]).checked = on;
      }, function (err) { console.warn(pair[0] + ' failed:', err); });
    });
    byId('setting-pulse').checked = app.storageGet(PULSE_KEY) !== 'false';
    app.invoke('get_language').then(function (language) {
      if (!stillSignedIn(generation) || typeof language !== 'string') return;
      byId('setting-language').value = language;
      settings.previousLanguage = language;
    }, function (err) { console.warn('get_language failed:', err); });
  }

  // ---- microphones -----------------------------------------------------------------------------

  function renderAudioDevices(answer, firstLoad) {
    var list = Array.isArray(answer) ? answer : (answer && Array.isArray(answer.devices) ? answer.devices : []);
    var names = list.map(function (device) { return device && typeof device.name === 'string' ? device.name : ''; });
    var effective = answer && !Array.isArray(answer) && typeof answer.effective_default === 'string'
      ? answer.effective_default : '';
    var saved = app.storageGet(MIC_KEY);
    var fingerprint = JSON.stringify([effective, names, saved]);
    if (!firstLoad && fingerprint === settings.micFingerprint) return;
    settings.micFingerprint = fingerprint;

    var select = byId('setting-microphone');
    select.replaceChildren();
    var fallback = document.createElement('option');
    fallback.value = '';
    fallback.textContent = effective ? 'Default (' + effective + ')' : 'Default';
    select.appendChild(fallback);
    names.forEach(function (name) {
      var option = document.createElement('option');
      option.value = name;
      option.textContent = name;
      select.appendChild(option);
    });
    var carried = saved !== null && names.indexOf(saved) >= 0;
    select.value = carried ? saved : '';

    if (!firstLoad || saved === null) return;
    if (carried) {
      app.invoke('set_audio_device', { deviceName: saved }).catch(function () {});
    } else {
      storageRemove(MIC_KEY);
      app.invoke('set_audio_device', { deviceName: null }).catch(function () {});
    }
  }

  function pollMicrophones() {
    app.invoke('list_audio_devices').then(function (answer) {
      if (settings.micPoll !== null) renderAudioDevices(answer, false);
    }, function (err) { console.warn('list_audio_devices failed:', err); });
  }

  function startMicPolling() {
    stopMicPolling();
    if (!app.bridge) return;
    settings.micPoll = setInterval(pollMicrophones, MIC_POLL_MS);
  }

  function stopMicPolling() {
    if (settings.micPoll !== null) clearInterval(settings.micPoll);
    settings.micPoll = null;
  }

  function handleMicChange() {
    if (!app.bridge) return;
    var name = byId('setting-microphone').value;
    if (settings.micCheckRunning) {
      app.invoke('stop_mic_check').catch(function () {});
      resetMicCheck();
    }
    app.invoke('set_audio_device', { deviceName: name === '' ? null : name }).then(function () {
      if (name === '') storageRemove(MIC_KEY); else storageSet(MIC_KEY, name);
    }, function () {
      // The drop-down goes back to the microphone still in use: the saved one, else the default.
      var select = byId('setting-microphone');
      var saved = app.storageGet(MIC_KEY);
      select.value = saved !== null && [].some.call(select.options, function (o) { return o.value === saved; }) ? saved : '';
      app.showToast("Couldn't switch microphones — please try again", 'error');
    });
  }

  // After a sign-in the native side gets the saved microphone back.
  function restoreSavedMicrophone() {
    var saved = app.storageGet(MIC_KEY);
    if (!app.bridge || saved === null) return;
    app.invoke('set_audio_device', { deviceName: saved }).catch(function () {});
  }

  function onEffectiveMic(event) {
    var mic = event && event.payload;
    var hint = byId('mic-hint');
    if (mic && mic.overridden === true) {
      hint.textContent = 'Using ' + mic.name + ' for best accuracy';
      hint.classList.remove('hidden');
    } else {
      hint.classList.add('hidden');
    }
  }

  function hideMicHintOnIdle(event) {
    if (event && event.payload === 'idle') byId('mic-hint').classList.add('hidden');
  }

  // ---- microphone check --------------------------------------------------------------------------

  function setMeter(on, percent) {
    byId('mic-meter').classList.toggle('active', on);
    var bar = byId('mic-meter-bar');
    bar.style.width = percent + '%';
    bar.classList.toggle('loud', percent > 80);
  }

  function resetMicCheck(message) {
    settings.micCheckRunning = false;
    byId('mic-check-button').textContent = 'Check mic';
    byId('mic-check-status').textContent = message || MIC_CHECK_IDLE_TEXT;
    setMeter(false, 0);
  }

  function toggleMicCheck() {
    if (!app.bridge) return;
    var running = settings.micCheckRunning;
    app.invoke(running ? 'stop_mic_check' : 'start_mic_check').catch(function (err) {
      if (settings.micCheckRunning) return;
      resetMicCheck();
      app.showToast((err && app.friendlyError(err)) || "Couldn't check the microphone", 'error');
    });
  }

  function onMicCheckState(event) {
    var payload = (event && event.payload) || {};
    settings.micCheckRunning = payload.state === 'running';
    byId('mic-check-button').textContent = settings.micCheckRunning ? 'Stop test' : 'Check mic';
    if (typeof payload.message === 'string' && payload.message !== '') {
      byId('mic-check-status').textContent = payload.message;
    }
    if (!settings.micCheckRunning) setMeter(false, 0);
  }

  function onMicCheckLevel(event) {
    if (!settings.micCheckRunning) return;
    var level = Number(event && event.payload);
    if (!isFinite(level)) return;
    setMeter(true, Math.max(0, Math.min(level * 500, 100)));
  }

  // ---- switches and language ---------------------------------------------------------------------

  function bindSwitch(id, command, failure) {
    byId(id).addEventListener('change', function (event) {
      var input = event.currentTarget;
      if (!app.bridge) return;
      var enabled = input.checked;
      app.invoke(command, { enabled: enabled }).catch(function () {
        input.checked = !enabled;
        app.showToast(failure, 'error');
      });
    });
  }

  function handlePulseChange(event) {
    var on = event.currentTarget.checked;
    storageSet(PULSE_KEY, on ? 'true' : 'false');
    if (!app.bridge) return;
    app.invoke(on ? 'show_quillo_bar' : 'hide_quillo_bar').catch(function (err) {
      console.warn(on ? 'Show Vezov failed:' : 'Hide Vezov failed:', err);
    });
  }

  function handleLanguageChange(event) {
    var select = event.currentTarget;
    var language = select.value;
    var before = settings.previousLanguage;
    settings.previousLanguage = language;
    if (!app.bridge) return;
    app.invoke('set_language', { language: language }).catch(function () {
      var back = before || 'auto';
      select.value = back;
      settings.previousLanguage = back;
      app.showToast("Couldn't change the language — please try again", 'error');
    });
  }

  // ---- updates -----------------------------------------------------------------------------------

  function renderUpdateAvailability() {
    var version = settings.availableVersion;
    byId('update-callout').classList.toggle('hidden', version === '');
    byId('update-callout-text').textContent = 'Version ' + version + ' is ready to install.';
    byId('update-banner-text').textContent = 'v' + version + ' available';
    var banner = version !== '' && !settings.bannerDismissed && state.currentView !== 'settings';
    byId('update-banner').classList.toggle('hidden', !banner);
  }

  function offerVersion(version) {
    settings.availableVersion = version;
    settings.bannerDismissed = false;
    renderUpdateAvailability();
  }

  function onUpdateAvailable(event) {
    var version = event ? event.payload : undefined;
    if (typeof version !== 'string' || version === settings.availableVersion) return;
    offerVersion(version);
  }

  function dismissBanner() {
    settings.bannerDismissed = true;
    renderUpdateAvailability();
  }

  function handleCheckUpdate() {
    if (!app.bridge) return;
    var failed = function () { app.showToast("Couldn't check for updates — try again later", 'error'); };
    app.invoke('check_for_update').then(function (result) {
      var status = result && result.status;
      if (status === 'available') {
        offerVersion(String(result.version));
        app.showToast('A new update (v' + result.version + ') is ready to install', 'success');
      } else if (status === 'in_progress') {
        app.showToast('Already checking for updates — please wait');
      } else if (status === 'error') {
        failed();
      } else {
        app.showToast("You're running the latest version of Quillo");
      }
    }, failed);
  }

  function setInstallButtons(settingsText, bannerText, disabled) {
    var inSettings = byId('update-install');
    var inBanner = byId('update-banner-install');
    inSettings.textContent = settingsText;
    inBanner.textContent = bannerText;
    inSettings.disabled = disabled;
    inBanner.disabled = disabled;
  }

  async function handleInstallUpdate() {
    if (!app.bridge) return;
    setInstallButtons('Preparing...', 'Preparing...', true);
    try {
      await app.invoke('prepare_for_update');
      setInstallButtons('Installing...', 'Installing...', true);
      await app.invoke('install_update');
    } catch (err) {
      setInstallButtons('Install update', 'Retry', false);
      app.showToast('Update installation failed: ' + app.errorMessage(err), 'error');
    }
  }

  function onUpdateInstalling(event) {
    app.showToast('Installing update (v' + (event && event.payload) + ') and restarting Quillo...', 'success', 6000);
  }

  function onUpdateInstallFailed(event) {
    app.showToast('Automatic update failed: ' + (event && event.payload) + '. You can install it manually.',
      'error', 8000);
  }

  // ---- wiring ------------------------------------------------------------------------------------

  var languageSelect = byId('setting-language');
  LANGUAGES.forEach(function (row) {
    var option = document.createElement('option');
    option.value = row[0];
    option.textContent = row[1];
    languageSelect.appendChild(option);
  });
  setLinks();

  bindSwitch('setting-autostart', 'set_autostart', "Couldn't update the autostart setting — please try again");
  bindSwitch('setting-context', 'set_context_awareness',
    "Couldn't update the context awareness setting — please try again");
  bindSwitch('setting-auto-update', 'set_auto_update_on_launch',
    "Couldn't update the auto-update setting — please try again");
  byId('setting-pulse').addEventListener('change', handlePulseChange);
  languageSelect.addEventListener('change', handleLanguageChange);
  byId('setting-microphone').addEventListener('change', handleMicChange);
  app.bind('#mic-check-button', toggleMicCheck);
  app.bind('#update-check', handleCheckUpdate);
  app.bind('#update-install', handleInstallUpdate);
  app.bind('#update-banner-install', handleInstallUpdate);
  app.bind('#update-banner-dismiss', dismissBanner);

  app.register('settings', {
    hooks: {
      loadSettingsData: loadSettingsData,
      startMicPolling: startMicPolling,
      stopMicPolling: stopMicPolling,
      renderUpdateNotices: renderUpdateAvailability,
      offerUpdate: offerVersion
    },
    events: {
      'effective-mic': onEffectiveMic,
      'mic-check-state': onMicCheckState,
      'mic-check-level': onMicCheckLevel,
      'update-available': onUpdateAvailable,
      'update-installing': onUpdateInstalling,
      'update-install-failed': onUpdateInstallFailed,
      'dictation-state': hideMicHintOnIdle,
      'command-state': hideMicHintOnIdle
    },
    signIn: restoreSavedMicrophone,
    // The chosen microphone belongs to this computer, not to the account: it stays.
    signOut: null
  });

  app.testHelpers.renderAudioDevices = renderAudioDevices;
  app.testHelpers.siteOrigin = siteOrigin;
});
