// Debian's Chromium driven through playwright-core: never a downloaded browser, a fresh
// profile per launch, and nothing that talks to the outside on its own.
'use strict';

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const CHROMIUM = '/usr/bin/chromium';

// Trusts `caFile` to issue server certificates in the NSS database of `home`, where Chromium
// on Linux looks for the user's own authorities.
function trustInHome(home, caFile) {
  const db = `sql:${path.join(home, '.pki', 'nssdb')}`;
  fs.mkdirSync(path.join(home, '.pki', 'nssdb'), { recursive: true });
  execFileSync('certutil', ['-N', '-d', db, '--empty-password']);
  execFileSync('certutil', ['-A', '-d', db, '-t', 'C,,', '-n', path.basename(caFile), '-i', caFile]);
}

// `extraArgs`: more Chromium switches (a PAC URL, host mappings); `trustCa`: a CA certificate
// file the browser trusts for servers besides the system's roots; `env`: more environment
// variables (a desktop's settings). The browser gets a fresh profile and home of its own,
// removed by the returned context's close().
async function launch(extraArgs = [], { trustCa, env = {} } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mv-chromium-'));
  const home = path.join(dir, 'home');
  let context;
  try {
    fs.mkdirSync(home);
    if (trustCa) trustInHome(home, trustCa);
    context = await chromium.launchPersistentContext(path.join(dir, 'profile'), {
      env: { ...process.env, ...env, HOME: home },
      executablePath: CHROMIUM,
      headless: true,
      // On top of Playwright's own switches, which keep the browser from calling home.
      args: [
        '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync',
        '--lang=en-US', ...extraArgs,
      ],
      viewport: { width: 1280, height: 800 },
      timeout: 60000,
    });
  } catch (e) {
    fs.rmSync(dir, { recursive: true, force: true });
    throw e;
  }
  const close = context.close.bind(context);
  context.close = async () => {
    try {
      await close();
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  };
  return context;
}

// Keeps what a page does that a test asserts on: every response, failed request and console
// error, and the keep-alive pings.
function record(page) {
  const log = { responses: [], failed: [], consoleErrors: [], pings: 0 };
  page.on('response', (r) => {
    log.responses.push({ url: r.url(), status: r.status(), type: r.request().resourceType() });
    if (/\/ping$/.test(r.url())) log.pings++;
  });
  page.on('requestfailed', (r) => log.failed.push({ url: r.url(), error: r.failure() && r.failure().errorText }));
  page.on('console', (m) => { if (m.type() === 'error') log.consoleErrors.push(m.text()); });
  page.on('pageerror', (e) => log.consoleErrors.push(String(e)));
  return log;
}

// Saves a full-page screenshot as build/screens/NAME.png.
async function screenshot(page, screensDir, name) {
  fs.mkdirSync(screensDir, { recursive: true });
  const file = path.join(screensDir, `${name}.png`);
  await page.screenshot({ path: file, fullPage: true });
  return file;
}

// A world (the client and the reference service) and a browser for test `t`, both closed
// when it ends, however it ends. `serviceArgs`: more options for the service; `trustCa`: as
// for launch().
async function startWorldAndBrowser(t, { serviceArgs = [], trustCa } = {}) {
  const { World } = require('./world.js');
  const world = await World.start({ serviceArgs });
  let browser;
  t.after(async () => {
    if (browser) await browser.close();
    await world.close();
  });
  browser = await launch([], { trustCa });
  return { world, browser, page: browser.pages()[0] };
}

module.exports = { launch, record, screenshot, startWorldAndBrowser };
