// The status page of a client that cannot reach its service (every front drops its
// connections): it names the failing step and its error and when the next try comes, in
// both languages, and shows the client connected once the fronts answer again, without a
// click. Screenshots of the failing state go to build/screens/.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { World, waitFor, paths } = require('./support/world.js');
const { launch, record, screenshot } = require('./support/browser.js');

const LANGUAGES = {
  en_US: { failed: 'Failed to connect', step: 'Request to the control server', connected: 'Connected' },
  zh_CN: { failed: '连接失败', step: '请求控制服务器', connected: '已连接' },
};

async function shown(page) {
  return page.evaluate(() => {
    const cell = (id) => document.getElementById(id).textContent.trim();
    return {
      state: cell('backend-state'),
      failureShown: !document.getElementById('failure').hidden,
      step: cell('failure-step'),
      error: cell('failure-error'),
      nextTryShown: !document.getElementById('next-try').hidden,
      nextTry: cell('next-try-at'),
    };
  });
}

async function pageShows(page, what, check, world) {
  let last;
  return waitFor(what, async () => {
    last = await shown(page);
    return check(last) ? last : null;
  }, 30000, () => `page showed ${JSON.stringify(last)}\n${world.logs()}`);
}

// Sets the fault of every front through the service's admin route (loopback only).
function setFronts(world, fault) {
  world.fronts.forEach((front, index) => {
    execFileSync('curl', [
      '-sS', '--fail', '--cacert', path.join(paths.deployment(), 'front-ca.crt'), '-H', 'Host: api.moravel.test',
      '-X', 'POST', `https://${front}/_admin/front?index=${index}&fail=${fault}`,
    ], { encoding: 'utf8' });
  });
}

test('the status page while the service cannot be reached', async (t) => {
  const world = new World();
  let browser;
  t.after(async () => {
    if (browser) await browser.close();
    await world.close();
  });
  await world.startService(['--front-fail', '0=drop', '--front-fail', '1=drop']);
  await world.packClientArchive();
  // Short waits between the tries, so that the test sees them; the longest stays long
  // enough for the page to show the failed state between two tries.
  await world.startClient({ env: { MV_TEST_CONNECT_RETRY: '1000,3000' } });
  browser = await launch();
  const page = browser.pages()[0];
  const log = record(page);

  await t.test('names the failing step, its error and the next try', async () => {
    const response = await page.goto(world.base + 'status', { waitUntil: 'load' });
    assert.equal(response.status(), 200, world.logs());
    const s = await pageShows(page, 'the failure', (v) =>
      v.state === LANGUAGES.en_US.failed && v.failureShown && v.nextTryShown && v.error !== '', world);
    assert.equal(s.step, LANGUAGES.en_US.step);
    // The error is the one the client logged for its try.
    assert.ok(world.client.output.includes(`fail to get data tunnel: ${s.error}`), `${s.error}\n${world.logs()}`);
    await screenshot(page, paths.screens(), 'status-failing-en_US');
  });

  await t.test('the same in Chinese', async () => {
    await Promise.all([
      page.waitForNavigation({ waitUntil: 'load' }),
      page.selectOption('#langselector', 'zh_CN'),
    ]);
    await pageShows(page, 'the failure in Chinese', (v) =>
      v.state === LANGUAGES.zh_CN.failed && v.failureShown && v.step === LANGUAGES.zh_CN.step, world);
    await screenshot(page, paths.screens(), 'status-failing-zh_CN');
    await Promise.all([
      page.waitForNavigation({ waitUntil: 'load' }),
      page.selectOption('#langselector', 'en_US'),
    ]);
  });

  await t.test('connected by itself once the fronts answer again', async () => {
    setFronts(world, 'none');
    const s = await pageShows(page, 'connected', (v) => v.state === LANGUAGES.en_US.connected, world);
    // No wait is due any more; the last failure stays readable, with its time.
    assert.equal(s.nextTryShown, false);
    assert.equal(s.failureShown, true);
    assert.deepEqual(log.consoleErrors, []);
  });
});
