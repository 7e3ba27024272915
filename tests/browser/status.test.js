// The status page in a real Chromium against the real client and the reference service: it
// shows the connected tunnel and the race that chose it, and its counts follow curl downloads
// through both local proxies (HTTP and SOCKS5), to a listed name (through the tunnel) and to
// an address on no list (direct), while they run and after they end. Values from the service
// reach the page as text. Screenshots of both languages go to build/screens/.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const { waitFor, paths } = require('./support/world.js');
const { record, screenshot, startWorldAndBrowser } = require('./support/browser.js');

// On the packed list and answered over plain HTTP by the service's origin.
const LISTED = '6park.com';
// Far more than the rate limit lets through while the test runs: each download stays open
// until the test ends it.
const ENDLESS = '/bytes/1000000000';

const LANGUAGES = {
  en_US: { heading: 'Status', connected: 'Connected', winner: 'Carries the tunnel' },
  zh_CN: { heading: '状态', connected: '已连接', winner: '承载隧道' },
};

const text = async (page, selector) => (await page.textContent(selector)).trim();

// What the page shows now, read from its cells in one go: the page's own poll may rewrite
// them between two separate reads, giving a mix of two polls.
async function shown(page) {
  const s = await page.evaluate(() => {
    const cell = (id) => document.getElementById(id).textContent.trim();
    const tunnel = document.getElementById('tunnel');
    return {
      state: cell('backend-state'),
      tunnelHidden: !tunnel || tunnel.offsetParent === null,
      tunnelAddr: cell('tunnel-addr'),
      tunnelCategory: cell('tunnel-category'),
      tunnelTransport: cell('tunnel-transport'),
      tunnelConnections: Number(cell('tunnel-connections')),
      tunnelled: { total: Number(cell('tunnelled-total')), open: Number(cell('tunnelled-open')) },
      direct: { total: Number(cell('direct-total')), open: Number(cell('direct-open')) },
      race: [...document.querySelectorAll('#race-attempts tr')].map((r) => [...r.cells].map((c) => c.textContent.trim())),
    };
  });
  return s;
}

// Polls what the page shows until `check` accepts it; the page itself polls once a second.
async function pageShows(page, what, check, world) {
  let last;
  return waitFor(what, async () => {
    last = await shown(page);
    return check(last) ? last : null;
  }, 30000, () => `page showed ${JSON.stringify(last)}\n${world.logs()}`);
}

test('the status page', async (t) => {
  const { world, page } = await startWorldAndBrowser(t);
  const log = record(page);
  const downloads = [];
  t.after(() => { for (const d of downloads) d.kill('SIGKILL'); });

  // A rate-limited download through one of the client's proxies, left running.
  function download(proxyArgs, url) {
    const curl = spawn('curl', ['-sS', '-o', '/dev/null', '--limit-rate', '16k', ...proxyArgs, url], { stdio: 'ignore' });
    curl.ended = new Promise((resolve) => curl.on('exit', resolve));
    downloads.push(curl);
    return curl;
  }

  let before;
  await t.test('shows the connected tunnel and the race that chose it', async () => {
    const response = await page.goto(world.base + 'status', { waitUntil: 'load' });
    assert.equal(response.status(), 200, world.logs());
    assert.equal(await text(page, 'h1.page-header'), LANGUAGES.en_US.heading);
    // The menu leads here, signed in or not.
    assert.equal(await text(page, '#side-menu a[href="status"]'), LANGUAGES.en_US.heading);

    // Connected, and the tunnel is the one whose proxy won the last race. A backup proxy
    // that won the first race is replaced by a regular one (or kept when the search for one
    // ends without it): the page is read once the tunnel can no longer change.
    const settled = (s) => !/backup$/.test(s.tunnelCategory) ||
      /\[backend\] (still get backup tunnel|fail to get better tunnel)/.test(world.client.output);
    before = await pageShows(page, 'the connected tunnel', (s) => {
      const winner = s.race.find((row) => row[4] === LANGUAGES.en_US.winner);
      return s.state === LANGUAGES.en_US.connected && !s.tunnelHidden && winner && settled(s) &&
        winner[0] === s.tunnelAddr && winner[2] === s.tunnelTransport && winner[3] === s.tunnelCategory;
    }, world);
    // Every proxy of the service's list has its row (two listeners, a refusing entry and one
    // meek entry per front); the winner's latency is in milliseconds.
    assert.equal(before.race.length, 3 + world.fronts.length, JSON.stringify(before.race));
    const winner = before.race.find((row) => row[4] === LANGUAGES.en_US.winner);
    assert.match(winner[5], /^\d+ ms$/);
    const ready = world.service.output.match(/^ready:.*$/m)[0].split(' ');
    if (before.tunnelTransport !== 'meek') assert.ok(ready.includes(`proxy=${before.tunnelAddr}`), ready.join(' '));
    assert.equal(before.tunnelConnections, 0);
  });

  await t.test('counts follow downloads through both proxies, tunnelled and direct', async () => {
    const http = ['-x', `http://${world.httpProxy}`];
    const socks = ['--socks5-hostname', world.socksProxy];
    const running = [
      download(http, `http://${LISTED}${ENDLESS}`),
      download(socks, `http://${LISTED}${ENDLESS}`),
      download(http, `http://${world.origin}${ENDLESS}`),
      download(socks, `http://${world.origin}${ENDLESS}`),
    ];
    const during = await pageShows(page, 'two tunnelled and two direct downloads open', (s) =>
      s.tunnelled.open === 2 && s.direct.open === 2 && s.tunnelConnections === 2, world);
    assert.deepEqual(during.tunnelled, { total: before.tunnelled.total + 2, open: 2 });
    assert.deepEqual(during.direct, { total: before.direct.total + 2, open: 2 });
    // The service carried the two listed ones through the tunnel.
    await waitFor('two tunnel streams to the listed name', () => world.streamsTo(`${LISTED}:80`) >= 2, 30000, () => world.logs());
    await screenshot(page, paths.screens(), 'status-en_US');

    for (const curl of running) curl.kill('SIGTERM');
    await Promise.all(running.map((c) => c.ended));
    const after = await pageShows(page, 'nothing open once the downloads ended', (s) =>
      s.tunnelled.open === 0 && s.direct.open === 0 && s.tunnelConnections === 0, world);
    assert.deepEqual(after.tunnelled, { total: during.tunnelled.total, open: 0 });
    assert.deepEqual(after.direct, { total: during.direct.total, open: 0 });
    assert.equal(after.tunnelAddr, before.tunnelAddr);
    assert.deepEqual(log.consoleErrors, []);
  });

  await t.test('the page in Chinese', async () => {
    await Promise.all([
      page.waitForNavigation({ waitUntil: 'load' }),
      page.selectOption('#langselector', 'zh_CN'),
    ]);
    assert.equal(await text(page, 'h1.page-header'), LANGUAGES.zh_CN.heading);
    await pageShows(page, 'the state and the winner in Chinese', (s) =>
      s.state === LANGUAGES.zh_CN.connected && s.race.some((row) => row[4] === LANGUAGES.zh_CN.winner), world);
    await screenshot(page, paths.screens(), 'status-zh_CN');
    // Back to English for whoever looks next.
    await Promise.all([
      page.waitForNavigation({ waitUntil: 'load' }),
      page.selectOption('#langselector', 'en_US'),
    ]);
  });

  await t.test('values from the service are shown as text, never run as markup', async () => {
    const hostile = '<img src=x onerror="window.__hacked=1">';
    const proxy = { Addr: `${hostile}:443`, Region: '<b>hk</b>', Type: 'shadowsocks', Category: '</td><script>window.__hacked=2</script>' };
    const reply = {
      State: '<i>CONNECTED</i>', Since: Date.now(), Now: Date.now(),
      Failure: { Step: '<b>control</b>', Error: hostile, At: Date.now() }, NextTry: Date.now() + 5000,
      Tunnel: { Proxy: proxy, Since: Date.now(), Connections: '<b>7</b>' },
      Race: { Started: Date.now(), Attempts: [{ Proxy: proxy, Result: '<u>tunestd</u>', Latency: 1 }] },
      Tunnelled: { Total: '<b>1</b>', Open: 0 }, Direct: { Total: 0, Open: 0 }, CountingSince: Date.now(),
    };
    await page.route(/\/status\/json(\?|$)/, (route) =>
      route.fulfill({ status: 200, contentType: 'text/plain; charset=utf-8', body: JSON.stringify(reply) }));
    try {
      await pageShows(page, 'the stood-in reply', (s) => s.tunnelAddr === `${hostile}:443`, world);
      const s = await shown(page);
      assert.equal(s.tunnelCategory, proxy.Category);
      assert.equal(s.state, reply.State);
      assert.deepEqual(s.race[0].slice(0, 5), [`${hostile}:443`, '<b>hk</b>', 'shadowsocks', proxy.Category, '<u>tunestd</u>']);
      assert.equal(await text(page, '#failure-step'), '<b>control</b>');
      assert.equal(await text(page, '#failure-error'), hostile);
      assert.equal(await page.locator('#status img, #status b, #status u, #status i:not(.fa), #status script').count(), 0);
      assert.equal(await page.evaluate(() => window.__hacked), undefined);
    } finally {
      await page.unroute(/\/status\/json(\?|$)/);
    }
  });
});
