// The sign-in page in a real Chromium against the real client: every asset it links arrives,
// nothing errs in the console, the keep-alive runs, and the language selector switches the
// UI and the stored choice both ways. Screenshots of both languages go to build/screens/.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { waitFor, paths } = require('./support/world.js');
const { record, screenshot, startWorldAndBrowser } = require('./support/browser.js');

const STYLE_SHEETS = [
  'static/sb/vendor/bootstrap/css/bootstrap.min.css',
  'static/sb/vendor/metisMenu/metisMenu.min.css',
  'static/sb/dist/css/sb-admin-2.min.css',
  'static/sb/vendor/font-awesome/css/font-awesome.min.css',
];
const SCRIPTS = [
  'static/sb/vendor/jquery/jquery.min.js',
  'static/sb/vendor/bootstrap/js/bootstrap.min.js',
  'static/sb/vendor/metisMenu/metisMenu.min.js',
  'static/sb/dist/js/sb-admin-2.min.js',
  'static/js/common.js',
];

// What the page shows in each language: the title, the sign-in placeholders, the selector's
// choice and the message for a required field left empty.
const LANGUAGES = {
  zh_CN: { option: '中文', title: 'Moravel - 仪表盘', username: '用户名', signIn: '请登录', required: '请填写此字段。' },
  en_US: { option: 'English', title: 'Moravel - Dashboard', username: 'Username', signIn: 'Please Sign In', required: 'Please fill out this field.' },
};

// Failed requests, less the ping that a reload cancels on its way out.
const failures = (log) => log.failed.filter((f) => !(f.url.endsWith('/ping') && f.error === 'net::ERR_ABORTED'));

test('the sign-in page', async (t) => {
  const { world, page } = await startWorldAndBrowser(t);
  const log = record(page);
  const entry = world.base + 'account/entry';

  await t.test('loads every asset, pings, and logs no error', async () => {
    const response = await page.goto(entry, { waitUntil: 'load' });
    assert.equal(response.status(), 200, world.logs());
    assert.equal(await page.title(), LANGUAGES.en_US.title);

    const got = new Map(log.responses.map((r) => [r.url, r]));
    for (const asset of [...STYLE_SHEETS, ...SCRIPTS]) {
      const r = got.get(world.base + asset);
      assert.ok(r, `${asset} was not requested`);
      assert.equal(r.status, 200, asset);
    }
    // The top bar's icons come from Font Awesome's web font, which the style sheet loads.
    await waitFor('the icon font', () => log.responses.some((r) => r.type === 'font'));
    for (const r of log.responses.filter((x) => ['stylesheet', 'script', 'font'].includes(x.type))) {
      assert.equal(r.status, 200, r.url);
      assert.ok(r.url.startsWith(world.base), `${r.url} is not served by the web UI`);
    }

    // The keep-alive goes on: a ping answered, then the next one, and so on.
    await waitFor('five answered pings', () => log.responses.filter((r) => r.url === world.base + 'ping' && r.status === 200).length >= 5);
    assert.deepEqual(failures(log), []);
    assert.deepEqual(log.consoleErrors, []);

    // The sign-in form is ready to type into.
    assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.closest('form').id), 'signin-form');
    assert.equal(await page.evaluate(() => document.activeElement.name), 'username');
  });

  await t.test('the common serialiser nests dotted names', async () => {
    const got = await page.evaluate(() => $(
      '<form><input name="a.b" value="1"><input name="a.c.d" value="2"><input name="e" value="&lt;3">' +
      '<input name="toString.x" value="4"></form>').serializeObject());
    assert.deepEqual(got, { a: { b: '1', c: { d: '2' } }, e: '<3', toString: { x: '4' } });
  });

  // The forms' replies are stood in for here, so that the page's side is seen alone: what it
  // sends, and what it does with a failure and with a success.
  await t.test('the forms post JSON and show a failure as text', async () => {
    const sent = [];
    // (The browser spells the charset it sends in capitals, whatever the page asked.)
    await page.route(/\/account\/sign(in|up)$/, (route) => {
      const r = route.request();
      sent.push({ path: new URL(r.url()).pathname.split('/').pop(), method: r.method(), type: r.headers()['content-type'].toLowerCase(), body: r.postDataJSON() });
      route.fulfill({ status: 200, contentType: 'text/plain; charset=utf-8', body: '{"Retcode":-1,"Errmsg":"<b>no</b> way","Redirect":""}' });
    });
    try {
      await page.fill('#signin-form [name=username]', 'ann');
      await page.fill('#signin-form [name=password]', 'secret');
      await page.click('#signin-form button[type=submit]');
      await page.waitForSelector('#signin-form-err', { state: 'visible' });
      assert.equal(await page.textContent('#signin-form-err'), '<b>no</b> way');
      assert.equal(await page.$$eval('#signin-form-err b', (b) => b.length), 0);

      await page.fill('#signup-form [name=username]', 'bob');
      await page.fill('#signup-form [name=password]', 'pw1');
      await page.fill('#signup-form [name=password2]', 'pw2');
      await page.click('#signup-form button[type=submit]');
      await page.waitForSelector('#signup-form-err', { state: 'visible' });

      assert.deepEqual(sent, [
        { path: 'signin', method: 'POST', type: 'application/json; charset=utf-8', body: { username: 'ann', password: 'secret' } },
        { path: 'signup', method: 'POST', type: 'application/json; charset=utf-8', body: { username: 'bob', password: 'pw1', password2: 'pw2', referee: '' } },
      ]);
    } finally {
      await page.unroute(/\/account\/sign(in|up)$/);
    }
  });

  await t.test('a successful sign-in reloads the page', async () => {
    await page.route(/\/account\/signin$/, (route) =>
      route.fulfill({ status: 200, contentType: 'text/plain; charset=utf-8', body: '{"Retcode":0,"Errmsg":"","Redirect":""}' }));
    try {
      await page.fill('#signin-form [name=username]', 'ann');
      await page.fill('#signin-form [name=password]', 'secret');
      await Promise.all([
        page.waitForNavigation({ waitUntil: 'load' }),
        page.click('#signin-form button[type=submit]'),
      ]);
      // A fresh page: the fields and the error box are as they were at first.
      assert.equal(await page.inputValue('#signin-form [name=username]'), '');
      assert.equal(await page.isVisible('#signin-form-err'), false);
    } finally {
      await page.unroute(/\/account\/signin$/);
    }
  });

  for (const [locale, want] of Object.entries(LANGUAGES)) {
    await t.test(`the selector switches to ${want.option}`, async () => {
      await Promise.all([
        page.waitForNavigation({ waitUntil: 'load' }),
        page.selectOption('#langselector', locale),
      ]);
      assert.equal(await page.title(), want.title);
      assert.equal(await page.textContent('.panel-title'), want.signIn);
      assert.equal(await page.getAttribute('#signin-form [name=username]', 'placeholder'), want.username);
      assert.equal(await page.inputValue('#langselector'), locale);
      assert.equal((await page.textContent('#langselector option:checked')).trim(), want.option);
      await waitFor(`"${locale}" in the app-data file`, () => {
        const stored = world.appData();
        return stored && JSON.parse(stored).locale === locale;
      });

      await screenshot(page, paths.screens(), `account_entry-${locale}`);

      // An empty required field is explained in the page's language, not the browser's.
      await page.click('#signin-form button[type=submit]');
      assert.equal(await page.evaluate(() => document.querySelector('#signin-form [name=username]').validationMessage), want.required);
      await page.fill('#signin-form [name=username]', 'x');
      assert.equal(await page.evaluate(() => document.querySelector('#signin-form [name=username]').validationMessage), '');
      await page.fill('#signin-form [name=username]', '');

      assert.deepEqual(failures(log), []);
      assert.deepEqual(log.consoleErrors, []);
    });
  }
});
