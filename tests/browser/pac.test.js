// Chromium configured by the PAC script that the web UI serves: a name on the blocked-domain
// list goes through the client's HTTP proxy and the tunnel, over HTTP and HTTPS alike, and a
// private address goes direct.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { X509Certificate } = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { World, waitFor, paths } = require('./support/world.js');
const { launch } = require('./support/browser.js');

// On the packed list, and served over plain HTTP: a name on the browser's HSTS preload list
// would be upgraded to HTTPS before the PAC script is asked.
const LISTED = '6park.com';
// Private (10/8), so the script sends it direct; the browser's resolver maps it to the
// service's origin, since nothing here listens on a real private address.
const PRIVATE = '10.1.2.3';

test('the PAC script routes the browser', async (t) => {
  const world = await World.start();
  const originCa = path.join(paths.deployment(), 'origin-ca.crt');
  let browser;
  t.after(async () => {
    if (browser) await browser.close();
    await world.close();
  });
  const domains = fs.readFileSync(path.join(world.dir, 'resources', 'data', 'domains.txt'), 'utf8').split('\n');
  assert.ok(domains.includes(LISTED), `${LISTED} is not on the packed list`);

  // The service's origin answers HTTPS with certificates from the deployment's origin CA,
  // which this browser, and only this one, trusts.
  browser = await launch([
    `--proxy-pac-url=${world.pacUrl}`,
    `--host-resolver-rules=MAP ${PRIVATE} ${world.origin}`,
  ], { trustCa: originCa });
  const page = browser.pages()[0];

  await t.test('a listed name goes through the client', async () => {
    const before = world.streamsTo(`${LISTED}:80`);
    const response = await page.goto(`http://${LISTED}/hello`);
    assert.equal(response.status(), 200, world.logs());
    assert.equal(await page.textContent('h1'), LISTED);
    const server = await response.serverAddr();
    assert.equal(`${server.ipAddress}:${server.port}`, world.httpProxy);
    await waitFor(`a tunnel stream to ${LISTED}:80`, () => world.streamsTo(`${LISTED}:80`) > before);
  });

  await t.test('HTTPS to a listed name goes through the client', async () => {
    const before = world.streamsTo(`${LISTED}:443`);
    const response = await page.goto(`https://${LISTED}/hello`);
    assert.equal(response.status(), 200, world.logs());
    assert.equal(await page.textContent('h1'), LISTED);
    const server = await response.serverAddr();
    assert.equal(`${server.ipAddress}:${server.port}`, world.httpProxy);
    // The origin's certificate for that name, from the CA the browser was told to trust.
    const tls = await response.securityDetails();
    assert.equal(tls.subjectName, LISTED);
    assert.equal(`CN=${tls.issuer}`, new X509Certificate(fs.readFileSync(originCa)).subject.split('\n').find((f) => f.startsWith('CN=')));
    await waitFor(`a tunnel stream to ${LISTED}:443`, () => world.streamsTo(`${LISTED}:443`) > before);
  });

  await t.test('a private address goes direct', async () => {
    const response = await page.goto(`http://${PRIVATE}/hello`);
    assert.equal(response.status(), 200);
    assert.equal(await page.textContent('h1'), PRIVATE);
    const server = await response.serverAddr();
    assert.equal(`${server.ipAddress}:${server.port}`, world.origin);
  });
});
