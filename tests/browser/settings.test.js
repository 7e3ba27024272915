// The settings page in a real Chromium against the real client and the reference service: it
// shows the client's proxy addresses and the stored switch, and ticking "proxy all traffic"
// sends the next connection to an unlisted address through the tunnel (curl through the
// client's HTTP proxy, the service's log) until it is unticked; the choice survives a restart
// of the client. Screenshots of both languages go to build/screens/.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { World, waitFor, paths } = require('./support/world.js');
const { launch, record, screenshot } = require('./support/browser.js');

const LANGUAGES = {
  en_US: { heading: 'Settings', proxyAll: 'Proxy all traffic' },
  zh_CN: { heading: '设置', proxyAll: '代理所有流量' },
};

// The service's origin fetched through the client's HTTP proxy by its address, which is on no
// list: direct unless every connection goes through the tunnel.
function fetchOrigin(world) {
  return execFileSync('curl', [
    '-sS', '--fail', '-o', '/dev/null', '-w', '%{http_code}', '--max-time', '60',
    '-x', `http://${world.httpProxy}`, `http://${world.origin}/hello`,
  ], { encoding: 'utf8' });
}

const directTo = (world, target) => world.client.output.split(`direct connect: ${target}\n`).length - 1;

// The way the next request to the origin took: 'tunnel' when the service logged a stream to
// it, 'direct' when the client logged its own connection. Both logs reach this process a
// little after curl has its answer, so the test waits for one of them.
async function routeOfNextRequest(world) {
  const tunnelled = world.streamsTo(world.origin), direct = directTo(world, world.origin);
  assert.equal(fetchOrigin(world), '200', world.logs());
  return waitFor('the request in a log', () => {
    if (world.streamsTo(world.origin) > tunnelled) return 'tunnel';
    if (directTo(world, world.origin) > direct) return 'direct';
    return null;
  }, 30000, () => world.logs());
}

const storedProxyAll = (world) => {
  const stored = world.appData();
  return stored ? JSON.parse(stored).proxyAll : undefined;
};

test('the settings page', async (t) => {
  const world = new World();
  let browser;
  t.after(async () => {
    if (browser) await browser.close();
    await world.close();
  });
  await world.startService();
  await world.packClientArchive();
  // The client starts signed in as a user the service knows.
  world.storeSignedUpUser('settings-user', 'secret');
  await world.startClient();

  browser = await launch();
  const page = browser.pages()[0];
  const log = record(page);
  const sent = [];
  page.on('request', (r) => {
    if (r.url().endsWith('/settings/options')) sent.push({ type: r.headers()['content-type'].toLowerCase(), body: r.postDataJSON() });
  });

  // Ticks or unticks the box and waits for the client's reply.
  async function setBox(on) {
    const [response] = await Promise.all([
      page.waitForResponse((r) => r.url() === world.base + 'settings/options'),
      on ? page.check('#proxy-all') : page.uncheck('#proxy-all'),
    ]);
    assert.equal(response.status(), 200);
    assert.equal(await response.text(), '');
  }

  await t.test('shows the proxy addresses, the box unticked, and the list it describes', async () => {
    const response = await page.goto(world.base + 'settings', { waitUntil: 'load' });
    assert.equal(response.status(), 200, world.logs());
    assert.equal(await page.textContent('h1.page-header'), LANGUAGES.en_US.heading);
    assert.equal((await page.textContent('#http-proxy')).trim(), world.httpProxy);
    assert.equal((await page.textContent('#socks-proxy')).trim(), world.socksProxy);
    assert.equal(await page.isChecked('#proxy-all'), false);
    // The description is markup of its own: its link opens the packed domain list.
    const link = page.locator('.help-block a');
    assert.equal(await link.getAttribute('href'), 'data/domains.txt');
    const list = await page.request.get(world.base + 'data/domains.txt');
    assert.equal(list.status(), 200);
    assert.ok((await list.text()).split('\n').includes('6park.com'));
    assert.equal(await routeOfNextRequest(world), 'direct', 'an unlisted address goes direct by default');
  });

  await t.test('ticking the box sends an unlisted address through the tunnel, unticking direct again', async () => {
    await setBox(true);
    await waitFor('proxy-all stored as "1"', () => storedProxyAll(world) === '1');
    assert.match(world.client.output, /\[backend\] proxyall change: true/);
    assert.equal(await routeOfNextRequest(world), 'tunnel');

    await setBox(false);
    await waitFor('proxy-all stored as "0"', () => storedProxyAll(world) === '0');
    assert.equal(await routeOfNextRequest(world), 'direct');

    await setBox(true);
    assert.deepEqual(sent, [1, 0, 1].map((state) => ({
      type: 'application/json; charset=utf-8', body: { id: 'proxy-all', state },
    })));
    // The page stays as it was: no reload.
    assert.equal(await page.isChecked('#proxy-all'), true);
    assert.deepEqual(log.failed.filter((f) => !f.url.endsWith('/ping')), []);
    assert.deepEqual(log.consoleErrors, []);
    await screenshot(page, paths.screens(), 'settings-en_US');
  });

  await t.test('the choice survives a restart of the client', async () => {
    await waitFor('proxy-all stored as "1"', () => storedProxyAll(world) === '1');
    // Left open, the page would reload itself into an error once its pings fail.
    await page.goto('about:blank');
    await world.stopClient();
    await world.startClient();
    assert.equal(await routeOfNextRequest(world), 'tunnel');
    const response = await page.goto(world.base + 'settings', { waitUntil: 'load' });
    assert.equal(response.status(), 200, world.logs());
    assert.equal(await page.isChecked('#proxy-all'), true);
  });

  await t.test('the page in Chinese', async () => {
    await Promise.all([
      page.waitForNavigation({ waitUntil: 'load' }),
      page.selectOption('#langselector', 'zh_CN'),
    ]);
    assert.equal(await page.textContent('h1.page-header'), LANGUAGES.zh_CN.heading);
    assert.equal((await page.textContent('.checkbox label')).trim(), LANGUAGES.zh_CN.proxyAll);
    assert.equal(await page.getAttribute('.help-block a', 'href'), 'data/domains.txt');
    await screenshot(page, paths.screens(), 'settings-zh_CN');
  });

  await t.test('signed out, the page sends the visitor to the sign-in page', async () => {
    // The user is removed from the app-data file while the client is stopped.
    await page.goto('about:blank');
    await world.stopClient();
    const stored = JSON.parse(world.appData());
    delete stored.user;
    fs.writeFileSync(path.join(world.home, '.moravel2.conf'), JSON.stringify(stored) + '\n');
    await world.startClient();
    const response = await page.goto(world.base + 'settings', { waitUntil: 'load' });
    assert.equal(response.status(), 200);
    assert.equal(page.url(), world.base + 'account/entry');
    // The switch is the machine's, not the account's: still on.
    assert.equal(await routeOfNextRequest(world), 'tunnel');
  });
});
