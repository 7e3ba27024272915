// The account pages in a real Chromium against the real client and the reference service:
// sign-up with a referral code, sign-out, sign-in with a wrong and a right password, the
// profile, and the password change. Screenshots of the profile and password pages in both
// languages go to build/screens/.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { waitFor, paths } = require('./support/world.js');
const { record, screenshot, startWorldAndBrowser } = require('./support/browser.js');
const { serveStripeStandIn } = require('./support/stripe_stand_in.js');

const TEXTS = {
  en_US: { profile: 'Profile', password: 'Password', credit: 'Time Credit Left', referral: 'Referral Code', days: /^[67] days$/ },
  zh_CN: { profile: '个人资料', password: '密码', credit: '剩余时长', referral: '推荐码', days: /^[67] 天$/ },
};

// Failed requests, less the ping and the purchase page's plan list that a navigation cancels
// on its way out.
const failures = (log) => log.failed.filter((f) => !(/\/(ping|payment\/plan)$/.test(f.url) && f.error === 'net::ERR_ABORTED'));

test('the account pages', async (t) => {
  const { world, browser, page } = await startWorldAndBrowser(t);
  // The purchase page, where sign-up and sign-in land, loads the payment provider's library.
  await serveStripeStandIn(browser);
  const log = record(page);
  const url = (path) => world.base + path;
  const stored = () => JSON.parse(world.appData() || '{}');
  // How often the client has called a control operation ("ctrl::UserAuth") so far.
  const ctrlCalls = (op) => world.client.output.split(`ctrl::${op}\n`).length - 1;

  // Submits `form` on the page with `fields` and waits for the page that the reply leads to.
  async function submitAndLand(form, fields, landing) {
    for (const [name, value] of Object.entries(fields)) await page.fill(`#${form} [name=${name}]`, value);
    await Promise.all([page.waitForURL(landing, { waitUntil: 'load' }), page.click(`#${form} button[type=submit]`)]);
  }
  // Submits `form` and waits for its error box to show; returns the box's text.
  async function submitAndFail(form, errBox, fields) {
    for (const [name, value] of Object.entries(fields)) await page.fill(`#${form} [name=${name}]`, value);
    await page.click(`#${form} button[type=submit]`);
    await page.waitForSelector(`#${errBox}`, { state: 'visible' });
    return page.textContent(`#${errBox}`);
  }
  // The profile's rows as their cells' texts.
  const profileRows = () => page.$$eval('#account-profile .row', (rows) =>
    rows.map((r) => [...r.querySelectorAll('p')].map((p) => p.textContent)));

  let aliceCode;
  await t.test('sign-up lands on the purchase page; the profile shows credit and referral code', async () => {
    await page.goto(url('account/entry'), { waitUntil: 'load' });
    await submitAndLand('signup-form', { username: 'alice', password: 'pw-a', password2: 'pw-a' }, url('payment/purchase'));
    assert.equal(stored().user && JSON.parse(stored().user).Username, 'alice', world.logs());
    // The purchase page itself, signed in: its plans, the user in the top bar, and no
    // warning in the banner with a new user's seven days.
    assert.equal(await page.textContent('h1.page-header'), 'Purchase');
    await page.waitForSelector('#purchase-plan input[name=purchaseOptions]');
    assert.equal((await page.textContent('.navbar-top-links a[href="account/profile"]')).trim(), 'alice');
    assert.ok(await page.isVisible('a[href="account/signout"]'));
    assert.equal(await page.textContent('.navbar-banner'), '');
    // The backend restarted under the new identity: it fetched the user's proxy list.
    await waitFor("the user's proxy list", () => 'userProxyList' in stored(), 30000, () => world.logs());

    const response = await page.goto(url('account/profile'), { waitUntil: 'load' });
    assert.equal(response.status(), 200);
    assert.equal(await page.textContent('h1.page-header'), TEXTS.en_US.profile);
    const rows = await profileRows();
    assert.equal(rows[0][0], TEXTS.en_US.credit);
    assert.match(rows[0][1], TEXTS.en_US.days);
    assert.equal(rows[1][0], TEXTS.en_US.referral);
    aliceCode = rows[1][1];
    assert.equal(aliceCode, JSON.parse(stored().user).RefCode);
    assert.ok(aliceCode.length > 0);
    assert.equal((await page.textContent('.navbar-top-links a[href="account/profile"]')).trim(), 'alice');
  });

  await t.test('sign-out erases the user and lands on the sign-in page after two redirects', async () => {
    const [response] = await Promise.all([
      page.waitForNavigation({ waitUntil: 'load' }),
      page.click('a[href="account/signout"]'),
    ]);
    const chain = [];
    for (let r = response.request(); r; r = r.redirectedFrom()) chain.unshift(r.url());
    assert.deepEqual(chain, [url('account/signout'), url('account/profile'), url('account/entry')]);
    assert.ok(await page.isVisible('#signin-form'));
    await waitFor('the user to leave the app-data file', () => !('user' in stored()) && !('userProxyList' in stored()));
    assert.ok('device' in stored(), 'the device stays');
  });

  await t.test('sign-up with a referral code', async () => {
    const before = ctrlCalls('UserReg');
    await submitAndLand('signup-form',
      { username: 'bob', password: 'pw-b', password2: 'pw-b', referee: aliceCode }, url('payment/purchase'));
    assert.equal(ctrlCalls('UserReg'), before + 1);
    assert.equal(JSON.parse(stored().user).Username, 'bob');
    await page.goto(url('account/signout'), { waitUntil: 'load' });
    assert.equal(page.url(), url('account/entry'));
  });

  await t.test('sign-in with a wrong password shows why; the right one signs in', async () => {
    assert.equal(await submitAndFail('signin-form', 'signin-form-err', { username: 'alice', password: 'nope' }),
      'Wrong username or password');
    assert.ok(!('user' in stored()));
    await submitAndLand('signin-form', { username: 'alice', password: 'pw-a' }, url('payment/purchase'));
    assert.equal(JSON.parse(stored().user).Username, 'alice');
  });

  await t.test('the password change', async () => {
    const response = await page.goto(url('account/password'), { waitUntil: 'load' });
    assert.equal(response.status(), 200);
    assert.equal(await page.textContent('h1.page-header'), TEXTS.en_US.password);
    assert.equal(await page.evaluate(() => document.activeElement.name), 'oldpwd');

    // A mismatch is told by the client alone: nothing goes to the service.
    const resets = ctrlCalls('PasswordReset');
    assert.equal(await submitAndFail('reset-password-form', 'reset-password-err',
      { oldpwd: 'pw-a', newpwd: 'pw-new', newpwd2: 'pw-New' }), 'Confirm password mismatch');
    assert.equal(ctrlCalls('PasswordReset'), resets);

    // Success reloads the page, still signed in, with a new credential.
    const before = JSON.parse(stored().user).CtrlCookie.Value;
    await Promise.all([
      page.waitForNavigation({ waitUntil: 'load' }),
      (async () => {
        await page.fill('#reset-password-form [name=newpwd2]', 'pw-new');
        await page.click('#reset-password-form button[type=submit]');
      })(),
    ]);
    assert.equal(page.url(), url('account/password'));
    assert.equal(await page.isVisible('#reset-password-err'), false);
    assert.equal(ctrlCalls('PasswordReset'), resets + 1);
    const after = JSON.parse(stored().user);
    assert.equal(after.Username, 'alice');
    assert.notEqual(after.CtrlCookie.Value, before);

    // The old password no longer signs in; the new one does.
    await page.goto(url('account/signout'), { waitUntil: 'load' });
    assert.equal(await submitAndFail('signin-form', 'signin-form-err', { username: 'alice', password: 'pw-a' }),
      'Wrong username or password');
    await submitAndLand('signin-form', { username: 'alice', password: 'pw-new' }, url('payment/purchase'));
  });

  for (const locale of ['en_US', 'zh_CN']) {
    await t.test(`screenshots in ${locale}`, async () => {
      await page.goto(url('account/profile'), { waitUntil: 'load' });
      if ((await page.inputValue('#langselector')) !== locale) {
        await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.selectOption('#langselector', locale)]);
      }
      const want = TEXTS[locale];
      assert.equal(await page.textContent('h1.page-header'), want.profile);
      const rows = await profileRows();
      assert.equal(rows[0][0], want.credit);
      assert.match(rows[0][1], want.days);
      assert.equal(rows[1][0], want.referral);
      assert.equal(rows[1][1], aliceCode);
      await screenshot(page, paths.screens(), `account_profile-${locale}`);

      await page.goto(url('account/password'), { waitUntil: 'load' });
      assert.equal(await page.textContent('h1.page-header'), want.password);
      // Before the validation bubble, which fades in and would make the picture vary.
      await screenshot(page, paths.screens(), `account_password-${locale}`);
      // An empty required field is explained in the page's language.
      await page.click('#reset-password-form button[type=submit]');
      const tip = await page.evaluate(() => document.querySelector('#reset-password-form [name=oldpwd]').validationMessage);
      assert.equal(tip, locale === 'en_US' ? 'Please fill out this field.' : '请填写此字段。');
    });
  }

  await t.test('no request failed and nothing erred in the console', async () => {
    assert.deepEqual(failures(log), []);
    // A page without an icon link makes the browser ask for the site's icon, outside the
    // prefix.
    const icon = (r) => r.url === new URL('/favicon.ico', world.base).href;
    const notFound = log.responses.filter((r) => r.status === 404 && !icon(r));
    assert.deepEqual(notFound, []);
    const errors = log.consoleErrors.filter((e) => !/status of 404/.test(e));
    assert.deepEqual(errors, []);
  });
});
