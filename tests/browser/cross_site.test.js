// Another site's page, open in the same Chromium as the UI and knowing its address, does what
// a page may without asking the UI: posts the proxy-all switch, the language, a sign-in and
// a payment as text, posts a sign-up form, and signs the user out in a frame. A name
// rebound to 127.0.0.1 asks for the status and posts the switch as the UI's own origin would.
// Chromium sends every request and the client refuses each; the user is still signed in, in
// English, with the switch off.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const { World, waitFor } = require('./support/world.js');
const { launch } = require('./support/browser.js');

// The other site's page, attacking the UI at `base`.
function attackPage(base) {
  const signUpForm = '{"username":"eve","password":"x","password2":"x","z":"';
  return `<!DOCTYPE html><html><body>
<form id="signup" method="POST" enctype="text/plain" action="${base}account/signup" target="sink">
  <input type="hidden" name='${signUpForm}' value='"}'>
</form>
<iframe name="sink"></iframe>
<iframe src="${base}account/signout"></iframe>
<script>
  const base = ${JSON.stringify(base)};
  const asText = (path, body) =>
    fetch(base + path, { method: 'POST', mode: 'no-cors', headers: { 'Content-Type': 'text/plain' }, body });
  asText('settings/options', '{"id":"proxy-all","state":1}');
  asText('setlang', '{"locale":"zh-CN"}');
  asText('account/signin', '{"username":"eve","password":"x"}');
  asText('payment/stripe/alipay', '{"Price":990,"Currency":"usd","SubscriptionPlan":"month"}');
  document.getElementById('signup').submit();
</script></body></html>`;
}

test('other sites cannot use the web UI', async (t) => {
  const world = new World();
  let browser, site;
  t.after(async () => {
    if (browser) await browser.close();
    if (site) await new Promise((resolve) => site.close(resolve));
    await world.close();
  });
  await world.startService();
  await world.packClientArchive();
  world.storeSignedUpUser('cross-site-user', 'secret');
  await world.startClient();

  site = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(attackPage(world.base));
  });
  await new Promise((resolve) => site.listen(0, '127.0.0.1', resolve));
  const ui = new URL(world.base);
  // Both names lead to loopback, as a site's own name or a rebinding resolver would.
  browser = await launch(['--host-resolver-rules=MAP evil.test 127.0.0.1, MAP rebound.test 127.0.0.1']);
  const page = browser.pages()[0];
  const answers = {};
  browser.on('response', (r) => {
    if (r.url().startsWith(world.base)) answers[r.url().slice(world.base.length)] = r.status();
  });
  // The browser keeps the answers from the other site's page (the fetches are opaque, the
  // frames refuse to show), so they fail there once their heads have been seen here.
  const failures = {};
  browser.on('requestfailed', (r) => {
    if (r.url().startsWith(world.base)) failures[r.url().slice(world.base.length)] = r.failure().errorText;
  });

  await t.test("another site's requests reach the client and are refused", async () => {
    await page.goto(`http://evil.test:${site.address().port}/`, { waitUntil: 'load' });
    const attacks = ['settings/options', 'setlang', 'account/signin', 'payment/stripe/alipay', 'account/signout',
      'account/signup'];
    await waitFor('an answer to every request', () => attacks.every((p) => p in answers), 30000,
      () => JSON.stringify({ answers, failures }));
    for (const p of attacks) assert.equal(answers[p], 403, p);
  });

  await t.test('a rebound name is not served', async () => {
    const rebound = `http://rebound.test:${ui.port}${ui.pathname}`;
    const response = await page.goto(rebound + 'status/json');
    assert.equal(response.status(), 421);
    assert.doesNotMatch(await response.text(), /State/);
    // The browser takes the rebound name for the UI's own origin: JSON needs no permission.
    const status = await page.evaluate((url) => fetch(url, {
      method: 'POST', headers: { 'Content-Type': 'application/json; charset=utf-8' },
      body: '{"id":"proxy-all","state":1}',
    }).then((r) => r.status), rebound + 'settings/options');
    assert.equal(status, 421);
  });

  await t.test('nothing changed', async () => {
    const response = await page.goto(world.base + 'settings', { waitUntil: 'load' });
    assert.equal(response.status(), 200);
    assert.equal(page.url(), world.base + 'settings', 'still signed in');
    assert.match(await page.content(), /cross-site-user/, 'as the same user');
    assert.equal(await page.textContent('h1.page-header'), 'Settings');
    assert.equal(await page.isChecked('#proxy-all'), false);
    assert.doesNotMatch(world.client.output, /Setting locale zh|user auth|user reg/, world.logs());
  });
});
