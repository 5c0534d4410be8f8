// Drives headless Chromium (Debian's /usr/bin/chromium, never a downloaded build) against a
// running `ombrix http` and reports what a person would see, as one JSON object on stdout.
// test/e2e/test_browser.py starts the server, runs this script and judges the report.
//
// Environment:
//   OMBRIX_URL        base URL of the share, e.g. http://127.0.0.1:9090/
//   OMBRIX_USER       user name printed by the server
//   OMBRIX_PASSWORD   password printed by the server
//   OMBRIX_NAMES      JSON array of file names in the share root to open from the listing
//   OMBRIX_SUBDIR     name of a subdirectory in the share root
//   OMBRIX_DIR_LINK   name of a symbolic link to a directory in the share root
//   OMBRIX_DOWNLOAD   name of a binary file in the share root to download
//   OMBRIX_OUT        directory for the downloaded copy and the screenshot
//   CHROMIUM          browser executable (default /usr/bin/chromium)
import { chromium } from 'playwright-core';

import { chromiumArgs, executablePath, timeout } from './chromium.mjs';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const base = process.env.OMBRIX_URL;
const user = process.env.OMBRIX_USER;
const password = process.env.OMBRIX_PASSWORD;
const names = JSON.parse(process.env.OMBRIX_NAMES);
const subdir = process.env.OMBRIX_SUBDIR;
const dirLinkName = process.env.OMBRIX_DIR_LINK;
const download = process.env.OMBRIX_DOWNLOAD;
const out = process.env.OMBRIX_OUT;

// Each browser gets a fresh, throw-away profile directory.
async function openBrowser(credentials) {
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'ombrix-chromium-'));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath,
    headless: true,
    args: chromiumArgs,
    httpCredentials: credentials,
    acceptDownloads: true,
    viewport: { width: 900, height: 700 },
    timeout,
  });
  context.setDefaultTimeout(timeout);
  const close = async () => {
    await context.close();
    fs.rmSync(userDataDir, { recursive: true, force: true });
  };
  return { context, close };
}

async function listingLinks(page) {
  return page.$$eval('a', (as) => as.map((a) => ({ text: a.textContent, href: a.getAttribute('href') })));
}

async function main() {
  const report = { names: {} };

  const { context, close } = await openBrowser({ username: user, password });
  try {
    const page = context.pages()[0] || (await context.newPage());

    const listing = await page.goto(base, { waitUntil: 'load' });
    report.listingStatus = listing.status();
    report.listingContentType = listing.headers()['content-type'];
    report.listingLinks = await listingLinks(page);
    report.listingText = await page.innerText('body');
    fs.mkdirSync(out, { recursive: true });
    await page.screenshot({ path: path.join(out, 'listing.png'), fullPage: true });

    // Follow each name's link the way a person does: click the text shown.
    for (const name of names) {
      const entry = {};
      const link = page.getByRole('link', { name, exact: true });
      entry.visible = (await link.count()) === 1 && (await link.isVisible());
      if (entry.visible) {
        const [response] = await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), link.click()]);
        entry.status = response ? response.status() : null;
        entry.url = page.url();
        entry.path = decodeURIComponent(new URL(page.url()).pathname);
        entry.body = await page.evaluate(() => document.body.innerText);
        await page.goBack({ waitUntil: 'load' });
      }
      report.names[name] = entry;
    }

    // A subdirectory's link leads to that directory's own listing.
    const dirLink = page.getByRole('link', { name: subdir + '/', exact: true });
    await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), dirLink.click()]);
    report.subdir = {
      path: decodeURIComponent(new URL(page.url()).pathname),
      links: await listingLinks(page),
    };
    await page.goBack({ waitUntil: 'load' });

    // A symbolic link to a directory is listed like a file (no trailing slash); its link
    // leads through the server's redirect to the directory's listing.
    const linkEntry = page.getByRole('link', { name: dirLinkName, exact: true });
    const [linkResponse] = await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), linkEntry.click()]);
    report.dirLink = {
      status: linkResponse ? linkResponse.status() : null,
      path: decodeURIComponent(new URL(page.url()).pathname),
      hash: new URL(page.url()).hash,
      links: await listingLinks(page),
      text: await page.innerText('body'),
    };
    await page.goBack({ waitUntil: 'load' });

    // A binary file is saved as a download; the test compares its bytes with the original.
    const [dl] = await Promise.all([
      page.waitForEvent('download'),
      page.getByRole('link', { name: download, exact: true }).click(),
    ]);
    const saved = path.join(out, 'download-' + download);
    await dl.saveAs(saved);
    report.download = { suggestedFilename: dl.suggestedFilename(), savedAs: saved, failure: await dl.failure() };
  } finally {
    await close();
  }

  // The same share with a wrong password, and with no credentials at all, stays closed.
  for (const [key, credentials] of [
    ['wrongPassword', { username: user, password: password + '0' }],
    ['noCredentials', undefined],
  ]) {
    const browser = await openBrowser(credentials);
    try {
      const page = browser.context.pages()[0] || (await browser.context.newPage());
      // Every reply the browser got for the page, the challenges included.
      const responses = [];
      page.on('response', (r) => {
        if (r.url() === base) responses.push({ status: r.status(), challenge: r.headers()['www-authenticate'] || null });
      });
      const entry = { status: null, error: null, body: null, responses };
      try {
        const response = await page.goto(base, { waitUntil: 'load' });
        entry.status = response.status();
        entry.body = await page.evaluate(() => document.body.innerText);
      } catch (err) {
        // Chromium gives up on credentials that the server keeps refusing.
        entry.error = String(err.message).split('\n')[0];
      }
      report[key] = entry;
    } finally {
      await browser.close();
    }
  }

  process.stdout.write(JSON.stringify(report) + '\n');
}

main().catch((err) => {
  process.stderr.write(String(err && err.stack ? err.stack : err) + '\n');
  process.exit(1);
});
