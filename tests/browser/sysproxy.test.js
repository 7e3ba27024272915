// Chromium with no proxy switch, on a desktop whose settings are the client's GSettings
// keyfile: while the client is connected the browser follows the PAC URL the client set and
// reaches a listed name through the tunnel; once the client has stopped, it no longer goes
// to the client's proxy, even where something answers at the client's old addresses.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const net = require('node:net');
const { World, waitFor } = require('./support/world.js');
const { launch } = require('./support/browser.js');

// On the packed list, and served over plain HTTP (see pac.test.js).
const LISTED = '6park.com';

test('the browser follows the system proxy the client sets and removes', async (t) => {
  const world = await World.start();
  let browser;
  const standIns = [];
  t.after(async () => {
    if (browser) await browser.close();
    for (const s of standIns) await new Promise((r) => s.close(r));
    await world.close();
  });

  await waitFor('the client to set the system proxy', () => world.gsettings('autoconfig-url') === `'${world.pacUrl}'`,
    30000, () => world.logs());
  assert.equal(world.gsettings('mode'), "'auto'");
  const pacScript = await (await fetch(world.pacUrl)).text();

  browser = await launch([], { env: world.desktopEnv() });
  const page = browser.pages()[0];

  await t.test('while connected a listed name goes through the client', async () => {
    const before = world.streamsTo(`${LISTED}:80`);
    const response = await page.goto(`http://${LISTED}/hello`);
    assert.equal(response.status(), 200, world.logs());
    assert.equal(await page.textContent('h1'), LISTED);
    const server = await response.serverAddr();
    assert.equal(`${server.ipAddress}:${server.port}`, world.httpProxy);
    await waitFor(`a tunnel stream to ${LISTED}:80`, () => world.streamsTo(`${LISTED}:80`) > before);
  });

  await t.test('after the client stopped the browser no longer uses its proxy', async () => {
    await world.stopClient();
    assert.equal(world.gsettings('mode'), "'none'");
    assert.equal(world.gsettings('autoconfig-url'), "''");

    // Stand-ins at the stopped client's addresses: its PAC script where the web UI was, and a
    // listener where its HTTP proxy was. A browser still on the old setting would reach them.
    const pacPort = Number(new URL(world.pacUrl).port);
    const proxyPort = Number(world.httpProxy.split(':')[1]);
    let pacFetches = 0;
    let proxyConns = 0;
    const pacServer = http.createServer((req, res) => {
      pacFetches++;
      res.writeHead(200, { 'Content-Type': 'application/x-ns-proxy-autoconfig' });
      res.end(pacScript);
    });
    const proxyServer = net.createServer((c) => { proxyConns++; c.destroy(); });
    for (const [s, port] of [[pacServer, pacPort], [proxyServer, proxyPort]]) {
      await new Promise((resolve, reject) => { s.once('error', reject); s.listen(port, '127.0.0.1', resolve); });
      standIns.push(s);
    }

    // The browser learns of the change through GSettings' notification; each attempt is a
    // fresh navigation, and the first that touches neither stand-in shows it went direct.
    await waitFor('a navigation that goes direct', async () => {
      pacFetches = 0;
      proxyConns = 0;
      try {
        await page.goto(`http://${LISTED}/hello`, { timeout: 10000 });
      } catch (_) { /* direct, the name does not resolve here */ }
      return pacFetches === 0 && proxyConns === 0;
    });
    // And it stays so.
    try {
      await page.goto(`http://${LISTED}/again`, { timeout: 10000 });
    } catch (_) { /* as above */ }
    assert.equal(pacFetches + proxyConns, 0);
  });
});
