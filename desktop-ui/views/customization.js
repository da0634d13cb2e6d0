// The customization view: queues its feature for app.js, which calls it with the page framework.
(window.__quilloViews = window.__quilloViews || []).push(function (app) {
  'use strict';
});
