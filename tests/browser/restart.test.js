// A page of the web UI left open while the client restarts: the new client listens on another
// port under another prefix, so the page's pings fail and it reloads itself into the browser's
// error page instead of sitting there with controls that can no longer work.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { waitFor } = require('./support/world.js');
const { startWorldAndBrowser } = require('./support/browser.js');

test('a page open across a client restart ends on an error', async (t) => {
  const { world, page } = await startWorldAndBrowser(t);
  const oldBase = world.base;
  const oldPage = oldBase + 'account/entry';

  let pings = 0;
  const documents = [];
  page.on('response', (r) => {
    if (r.url() === oldBase + 'ping') pings++;
    if (r.request().resourceType() === 'document') documents.push({ url: r.url(), status: r.status() });
  });
  page.on('requestfailed', (r) => {
    if (r.resourceType() === 'document') documents.push({ url: r.url(), error: r.failure().errorText });
  });

  assert.equal((await page.goto(oldPage)).status(), 200);
  await waitFor('the keep-alive', () => pings >= 2);

  await world.stopClient();
  await world.startClient();
  assert.notEqual(world.base, oldBase);

  // The reload of the old address fails: refused while no client listens there, or (should the
  // system hand the new client the same port) not found under the old prefix.
  const reload = await waitFor('the page to reload itself', () =>
    documents.find((d, i) => i > 0 && d.url === oldPage));
  assert.ok(reload.error === 'net::ERR_CONNECTION_REFUSED' || reload.status === 404, JSON.stringify(reload));
  if (reload.error) await waitFor("the browser's error page", () => page.url().startsWith('chrome-error://'));
});
