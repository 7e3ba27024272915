// The payment pages in a real Chromium against the real client and the reference service:
// buying a plan by card (through a stand-in for the payment provider's library, which
// cannot be fetched here) and by Alipay (through the service's authorisation page), a
// declined card, the referral bonus in the referrer's history, and both pages in Chinese.
// Screenshots of the purchase and history pages in both languages go to build/screens/.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { waitFor, paths } = require('./support/world.js');
const { record, screenshot, startWorldAndBrowser } = require('./support/browser.js');
const { serveStripeStandIn, CARD_OK, CARD_DECLINED, DECLINED_MESSAGE } = require('./support/stripe_stand_in.js');

const DAY = 86400;
// 9.90 shows whether cents are printed with two digits; the week has no price in cny; a plan
// without prices is never offered.
const PLANS = [
  { Name: '30 days', Time: 30 * DAY, Price: { usd: 990, cny: 6800 } },
  { Name: '1 week', Time: 7 * DAY, Price: { usd: 250 } },
  { Name: 'free', Time: DAY, Price: {} },
];

const TEXTS = {
  en_US: {
    purchase: 'Purchase', history: 'History',
    options: ['9.90 US Dollar (USD) | 30 days', '2.50 US Dollar (USD) | 7 days'],
    amount: '9.9 US Dollar (USD)',
    header: ['Purchase Time', 'Amount', 'Time Credit', 'Status', 'Note'],
    date: (d) => `${d.y}-${d.mo}-${d.d} ${d.h}:${d.mi}:${d.s}`,
  },
  zh_CN: {
    purchase: '购买', history: '购买记录',
    options: ['68.00 人民币 (CNY) | 30 天', '2.50 美元 (USD) | 7 天'],
    amount: '68 人民币 (CNY)',
    header: ['购买时间', '金额', '时长', '状态', '备注'],
    date: (d) => `${d.y}年${d.mo}月${d.d}日 - ${d.h}时${d.mi}分${d.s}秒`,
  },
};

// The fields of Unix time `when` in this machine's time zone, which the client uses too.
function localFields(when) {
  const t = new Date(when * 1000);
  const p = (n) => String(n).padStart(2, '0');
  return { y: String(t.getFullYear()), mo: p(t.getMonth() + 1), d: p(t.getDate()), h: p(t.getHours()), mi: p(t.getMinutes()), s: p(t.getSeconds()) };
}

// Failed requests, less the ping and the plan list that a navigation cancels on its way out.
const failures = (log) => log.failed.filter((f) => !(/\/(ping|payment\/plan)$/.test(f.url) && f.error === 'net::ERR_ABORTED'));

test('the payment pages', async (t) => {
  const plansDir = fs.mkdtempSync(path.join(os.tmpdir(), 'mv-plans-'));
  t.after(() => fs.rmSync(plansDir, { recursive: true, force: true }));
  const plansFile = path.join(plansDir, 'plans.json');
  fs.writeFileSync(plansFile, JSON.stringify(PLANS));
  // A day of credit for a new user, so that the banner warns until a purchase; the browser
  // trusts the fronts' CA, since the Alipay authorisation page is served by a front.
  const { world, browser, page } = await startWorldAndBrowser(t, {
    serviceArgs: ['--plans', plansFile, '--user-credit', String(DAY)],
    trustCa: path.join(paths.deployment(), 'front-ca.crt'),
  });
  const served = await serveStripeStandIn(browser);
  const log = record(page);
  const url = (p) => world.base + p;
  const ctrlCalls = (op) => world.client.output.split(`ctrl::${op}\n`).length - 1;
  const purchasesOf = (user) => world.serviceState().Purchases.filter((r) => r.Username === user);

  const optionLabels = () => page.$$eval('#purchase-plan label', (ls) => ls.map((l) => l.textContent.trim()));
  const historyRows = () => page.$$eval('#purchase-history tbody tr', (rows) =>
    rows.map((r) => [...r.querySelectorAll('td')].map((td) => td.textContent)));
  const historyHeader = () => page.$$eval('#purchase-history thead th', (ths) => ths.map((th) => th.textContent));
  const banner = () => page.textContent('.navbar-banner');
  const creditDays = async () => {
    await page.goto(url('account/profile'), { waitUntil: 'load' });
    return page.$$eval('#account-profile .row', (rows) => rows[0].querySelectorAll('p')[1].textContent);
  };
  async function signUp(fields) {
    await page.goto(url('account/entry'), { waitUntil: 'load' });
    for (const [name, value] of Object.entries(fields)) await page.fill(`#signup-form [name=${name}]`, value);
    await Promise.all([page.waitForURL(url('payment/purchase'), { waitUntil: 'load' }), page.click('#signup-form button[type=submit]')]);
  }
  async function signOutAndIn(username, password) {
    await page.goto(url('account/signout'), { waitUntil: 'load' });
    await page.fill('#signin-form [name=username]', username);
    await page.fill('#signin-form [name=password]', password);
    await Promise.all([page.waitForURL(url('payment/purchase'), { waitUntil: 'load' }), page.click('#signin-form button[type=submit]')]);
  }
  // Waits for the plan list that the page fetches after loading.
  const plansShown = () => page.waitForSelector('#purchase-plan input[name=purchaseOptions]');
  async function payByCard(number) {
    await page.click('#radio-card');
    await page.fill('#stand-in-card-number', number);
    await page.click('#place-order');
  }

  let aliceCode;
  await t.test('sign-up lands on the purchase page: plans in usd, the first chosen, the banner warns', async () => {
    await signUp({ username: 'alice', password: 'pw-a', password2: 'pw-a' });
    assert.equal(await page.textContent('h1.page-header'), TEXTS.en_US.purchase);
    await plansShown();
    assert.deepEqual(await optionLabels(), TEXTS.en_US.options);
    assert.equal(await page.isChecked('#purchase-plan input[value="30 days"]'), true);
    assert.equal(await page.textContent('#amount'), TEXTS.en_US.amount);
    assert.equal(await page.isChecked('#radio-alipay'), true);
    assert.equal(await page.isVisible('#card-input'), false);
    assert.match(await banner(), /expiring in [01] days/);
    // The stand-in was made from the service's publishable key.
    assert.equal(await page.evaluate(() => window.standInStripeKey), 'pk_test_moravel_local');
    // Picking the week shows its price; the card method shows the card field.
    await page.click('#purchase-plan input[value="1 week"]');
    assert.equal(await page.textContent('#amount'), '2.5 US Dollar (USD)');
    await page.click('#radio-card');
    assert.equal(await page.isVisible('#card-input'), true);
    await page.click('#radio-alipay');
    assert.equal(await page.isVisible('#card-input'), false);
    aliceCode = JSON.parse(JSON.parse(world.appData()).user).RefCode;
    assert.ok(aliceCode);
  });

  await t.test('a declined card shows the provider\'s message and nothing is recorded', async () => {
    await page.goto(url('account/signout'), { waitUntil: 'load' });
    await signUp({ username: 'bob', password: 'pw-b', password2: 'pw-b', referee: aliceCode });
    await plansShown();
    const cards = ctrlCalls('StripeCard');
    await payByCard(CARD_DECLINED);
    await waitFor('the card error', async () => (await page.textContent('#card-errors')) === DECLINED_MESSAGE);
    assert.equal(page.url(), url('payment/purchase'));
    await waitFor('the button to be usable again', async () => (await page.textContent('#place-order')) === 'Place Order');
    assert.equal(await page.isVisible('#purchase-err'), false);
    assert.equal(ctrlCalls('StripeCard'), cards);
    assert.deepEqual(purchasesOf('bob'), []);
  });

  await t.test('buying by card: the history, the banner and the profile show the new credit', async () => {
    await page.fill('#stand-in-card-number', '');
    await Promise.all([page.waitForURL(url('payment/history'), { waitUntil: 'load' }), payByCard(CARD_OK)]);
    const records = purchasesOf('bob');
    // The source the stand-in created is what the service was handed.
    assert.equal(records[0].ID, served[served.length - 1]);
    assert.equal(records[0].Status, 'I_STATUS_SUCCEEDED');
    assert.equal(records[1].Note, 'I_NOTE_REFEREE_BONUS');
    assert.equal(await page.textContent('h1.page-header'), TEXTS.en_US.history);
    assert.deepEqual(await historyHeader(), TEXTS.en_US.header);
    assert.deepEqual(await historyRows(), [
      [TEXTS.en_US.date(localFields(records[0].When)), '9.90 US Dollar (USD)', '30 days', 'succeeded', ''],
      [TEXTS.en_US.date(localFields(records[1].When)), '0.00 US Dollar (USD)', '7 days', 'succeeded', 'Referee bonus'],
    ]);
    // A day, thirty and the week's bonus, less the seconds gone since sign-up.
    assert.equal(await banner(), '');
    assert.match(await creditDays(), /^3[78] days$/);
    // The card payment restarted the backend, whose new tunnel carries the new credit.
    await waitFor('the restart after the payment',
      () => /ctrl::StripeCard\n[\s\S]*\[backend\] stopped\n[\s\S]*tunnel established\n/.test(world.client.output),
      30000, () => world.logs());
  });

  await t.test('the referrer\'s history shows the referral bonus', async () => {
    await signOutAndIn('alice', 'pw-a');
    await page.goto(url('payment/history'), { waitUntil: 'load' });
    const [bonus] = purchasesOf('alice');
    assert.deepEqual(await historyRows(), [
      [TEXTS.en_US.date(localFields(bonus.When)), '0.00 US Dollar (USD)', '7 days', 'succeeded', 'Referral bonus'],
    ]);
  });

  await t.test('Alipay: the service\'s authorisation page, then back to the history', async () => {
    await page.goto(url('payment/purchase'), { waitUntil: 'load' });
    await plansShown();
    await page.click('#purchase-plan input[value="1 week"]');
    await Promise.all([page.waitForURL(/\/pay\/alipay\?id=/, { waitUntil: 'load' }), page.click('#place-order')]);
    const pending = purchasesOf('alice').at(-1);
    assert.equal(pending.Status, 'I_STATUS_PENDING');
    assert.equal(new URL(page.url()).hostname, 'localhost');
    assert.match(await page.textContent('body'), /1 week[\s\S]*alice[\s\S]*2\.50 usd/);
    await Promise.all([page.waitForURL(url('payment/history'), { waitUntil: 'load' }), page.click('#confirm')]);
    const done = purchasesOf('alice').at(-1);
    assert.equal(done.ID, pending.ID);
    assert.equal(done.Status, 'I_STATUS_SUCCEEDED');
    const rows = await historyRows();
    assert.deepEqual(rows.at(-1), [TEXTS.en_US.date(localFields(done.When)), '2.50 US Dollar (USD)', '7 days', 'succeeded', '']);
    assert.equal(rows.length, 2);
  });

  for (const locale of ['en_US', 'zh_CN']) {
    await t.test(`the pages in ${locale}, with screenshots`, async () => {
      await page.goto(url('payment/purchase'), { waitUntil: 'load' });
      if ((await page.inputValue('#langselector')) !== locale) {
        await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.selectOption('#langselector', locale)]);
      }
      const want = TEXTS[locale];
      assert.equal(await page.textContent('h1.page-header'), want.purchase);
      await plansShown();
      // Priced in cny where the plan has it in Chinese.
      assert.deepEqual(await optionLabels(), want.options);
      assert.equal(await page.textContent('#amount'), want.amount);
      await page.click('#radio-card');
      await screenshot(page, paths.screens(), `payment_purchase-${locale}`);

      await page.goto(url('payment/history'), { waitUntil: 'load' });
      assert.equal(await page.textContent('h1.page-header'), want.history);
      assert.deepEqual(await historyHeader(), want.header);
      const [bonus] = purchasesOf('alice');
      assert.equal((await historyRows())[0][0], want.date(localFields(bonus.When)));
      await screenshot(page, paths.screens(), `payment_history-${locale}`);
    });
  }

  await t.test('no request failed and nothing erred in the console', async () => {
    assert.deepEqual(failures(log), []);
    // Without an icon link the browser asks for the site's icon, outside the prefix, and
    // the authorisation page has none either.
    const icon = (r) => new URL(r.url).pathname === '/favicon.ico';
    assert.deepEqual(log.responses.filter((r) => r.status >= 400 && !icon(r)), []);
    assert.deepEqual(log.consoleErrors.filter((e) => !/status of 404/.test(e)), []);
  });
});
