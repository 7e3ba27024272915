// Loaded by every page of the web UI, after jQuery. Paths are relative: the page's <base>
// puts them under the UI's prefix.
(function ($) {
  'use strict';

  // A form's fields as one object, one member per field name; a dotted name ("a.b") makes
  // nested objects. Only own members are walked, so a name never reaches into a prototype.
  $.fn.serializeObject = function () {
    var out = {};
    $.each(this.serializeArray(), function (_, field) {
      var path = field.name.split('.'), node = out, key, i;
      for (i = 0; i < path.length - 1; i++) {
        key = path[i];
        if (!Object.prototype.hasOwnProperty.call(node, key) || typeof node[key] !== 'object') {
          node[key] = {};
        }
        node = node[key];
      }
      node[path[path.length - 1]] = field.value;
    });
    return out;
  };

  // POSTs `data` as JSON. The reply comes back as text: the pages parse it themselves.
  window.postJSON = function (path, data) {
    return $.ajax({
      url: path,
      type: 'POST',
      contentType: 'application/json; charset=utf-8',
      data: JSON.stringify(data),
      dataType: 'text'
    });
  };

  // Keep-alive. While a page pings, the client knows a window is open and opens no other. A
  // failed ping means the client is gone or restarted on another port and prefix: the reload
  // lands on the browser's error page instead of leaving a page that can no longer work.
  // Leaving the page cancels the ping in flight, which must not turn into a reload.
  var leaving = false;
  $(window).on('beforeunload', function () { leaving = true; });
  $(window).on('pageshow', function () { leaving = false; });
  function ping() {
    $.ajax({ url: 'ping', type: 'GET', dataType: 'text' })
      .fail(function () {
        if (!leaving) location.reload();
      })
      .always(function () {
        setTimeout(ping, 100);
      });
  }

  $(function () {
    ping();
    $('#langselector').on('change', function () {
      postJSON('setlang', { locale: $(this).val() }).done(function () {
        location.reload();
      });
    });
  });
})(jQuery);
