// Problem reports of the activity view: the report modal of a dictation or a Vaver Avor entry,
// and its submission with the diagnostics, the session's audio and the service's answer.
(window.__quilloViews = window.__quilloViews || []).push(function (app) {
  'use strict';

  var model = window.QuilloActivityModel;
  var bridge = app.bridge;
  var state = app.state;

  var byId = app.byId;

  var reportEntry = null;

  function openReport(item) {
    reportEntry = item;
    var isCommand = item.type === 'command';
    byId('report-title').textContent = isCommand
      ? (item.status === 'error' ? 'Report Vaver Avor issue' : 'Report Vaver Avor') : 'Report transcript';
    byId('report-preview-label').textContent = isCommand ? 'Instruction' : 'Transcript';
    byId('report-preview').textContent = isCommand ? (item.text || item.errorMessage || 'Vaver Avor issue') : item.text;
    byId('report-issue').classList.toggle('hidden', !isCommand);
    document.querySelector('#report-issue input[value="edit_output"]').checked = true;
    byId('report-note').value = '';
    byId('report-note').placeholder = isCommand
      ? 'e.g., removed the wrong sentence, formatting broke, added the wrong thing'
      : 'e.g., incorrect words, missed speech, garbled output';
    byId('report-notice').textContent = isCommand
      ? 'This report includes your selected text, Vaver Avor result, session diagnostics, and audio recording for debugging purposes.'
      : 'This report includes your transcript text, session diagnostics, and audio recording for debugging purposes.';
    app.openModal(byId('report-modal'));
  }

  async function submitReport() {
    var item = reportEntry;
    var button = byId('report-submit');
    if (!item) return;
    button.disabled = true;
    button.textContent = 'Reporting...';
    try {
      var report;
      try {
        var version = bridge ? await bridge.app.getVersion().catch(function () { return null; }) : null;
        var recentLog = null;
        if (item.type === 'command') {
          recentLog = model.reportLog(await app.invoke('get_recent_magic_edit_diagnostics').catch(function () {
            return null;
          }));
        }
        var issue = document.querySelector('#report-issue input:checked');
        report = model.buildReport(item, {
          now: Date.now(), platform: navigator.platform || null, appVersion: version,
          currentView: state.currentView, recentLog: recentLog, note: byId('report-note').value,
          issueTarget: issue ? issue.value : 'edit_output'
        });
      } catch (err) {
        console.warn('Building the report failed:', err);
        app.showToast('Failed to report', 'error');
        return;
      }
      var audioPath = null;
      if (item.sessionId) {
        audioPath = await app.invoke('get_session_audio', { sessionId: item.sessionId }).catch(function () {
          return null;
        });
      }
      try {
        await app.invoke('api_post_report_multipart', { reportJson: report, audioPath: audioPath || null });
        app.showToast('Report submitted', 'success');
        app.hooks.markEntryReported(item);
      } catch (err) {
        var failure = model.reportFailure(err);
        app.showToast(failure.toast, 'error');
        if (failure.reported) app.hooks.markEntryReported(item);
      }
    } finally {
      app.closeModal(byId('report-modal'));
      button.disabled = false;
      button.textContent = 'Report';
    }
  }

  app.bind('#report-close', function () { app.closeModal(byId('report-modal')); });
  app.bind('#report-submit', function () { submitReport(); });
  app.register('reports', {
    hooks: { openReport: openReport },
    events: {},
    // The modal opens over the activity view only, never across a sign-out.
    signIn: null,
    signOut: null
  });

  app.testHelpers.submitReport = submitReport;
});
