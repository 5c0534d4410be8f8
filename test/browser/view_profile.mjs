// Opens profiles in speedscope (the web app that the npm package `speedscope` ships, served
// from a local HTTP server) in Debian's headless Chromium, and reports what the viewer shows,
// as one JSON object on stdout. test/e2e/test_speedscope.py takes the profiles from a live
// server, serves them beside speedscope's files, runs this script and judges the report.
//
// speedscope draws its flame graphs on canvases, so pixels tell nothing about frame names.
// Two views of it are plain DOM, and this script reads those:
//   - hovering a frame of the flame graph shows a tooltip element with the frame's value and
//     name; hovering down the left edge of the "Left Heavy" view names the frames of the
//     heaviest stack, root first, exactly as the flame graph has drawn them;
//   - the "Sandwich" view lists every frame of the profile in an HTML table with its total
//     and self values, formatted in the unit that speedscope took from the profile.
// Both are what a person reads on the screen, and neither depends on speedscope's internals.
//
// Environment:
//   SPEEDSCOPE_BASE  URL of the directory that holds speedscope's index.html and the profiles
//   PROFILES         JSON array of file names (relative to SPEEDSCOPE_BASE) to open
//   TRACKS           how many of a file's profiles (speedscope shows one per thread) to list
//   OMBRIX_OUT       directory for the screenshots
//   CHROMIUM         browser executable (default /usr/bin/chromium)
import { chromium } from 'playwright-core';

import { chromiumArgs, executablePath, timeout } from './chromium.mjs';
import fs from 'node:fs';
import path from 'node:path';

const base = process.env.SPEEDSCOPE_BASE;
const files = JSON.parse(process.env.PROFILES);
const tracks = Number(process.env.TRACKS || '1');
const out = process.env.OMBRIX_OUT;
// Console lines of the graphics layer itself (software WebGL), not of speedscope.
const rendererNoise = /^\[\.WebGL-|GL Driver Message|GPU stall/;

// Waits until the viewer has drawn what the last input asked for.
async function settle(page) {
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

// The hover tooltip: a span holding the value ("280.00ms (34%)") followed by the frame name.
// A frame that takes nearly all or hardly any of the time shows ">99%" or "<1%".
async function tooltip(page) {
  return page.evaluate(() => {
    for (const span of document.querySelectorAll('div > span')) {
      const value = span.textContent.trim();
      if (!/\([<>]?\d[\d.]*%\)$/.test(value)) continue;
      const whole = span.parentElement.textContent.trim();
      if (!whole.startsWith(value)) continue;
      return { value, name: whole.slice(value.length).trim() };
    }
    return null;
  });
}

// The flame graph is the tallest canvas that does not cover the whole page.
async function flameCanvas(page) {
  const boxes = await page.$$eval('canvas', (cs) =>
    cs.map((c) => {
      const r = c.getBoundingClientRect();
      return { x: r.x, y: r.y, width: r.width, height: r.height };
    }),
  );
  const viewport = page.viewportSize();
  const inner = boxes.filter((b) => b.height < viewport.height && b.width > 0);
  inner.sort((a, b) => b.height - a.height);
  return inner[0];
}

// Switches the view with its key and waits until the toolbar marks that view as the one shown:
// of the three view tabs, the chosen one is styled apart from the other two.
async function showView(page, key, label) {
  await page.keyboard.press(key);
  await page.waitForFunction((wanted) => {
    const labels = ['Time Order', 'Left Heavy', 'Sandwich'];
    const tabs = labels.map((l) =>
      [...document.querySelectorAll('div')].find((d) => d.textContent.trim().endsWith(l) && d.textContent.length < l.length + 4),
    );
    if (tabs.some((t) => !t)) return false;
    const chosen = tabs[labels.indexOf(wanted)];
    return tabs.every((t) => t === chosen || t.className !== chosen.className);
  }, label);
  await settle(page);
}

// Names the frames under the left edge of the Left Heavy view, top to bottom.
async function heaviestStack(page) {
  await showView(page, '2', 'Left Heavy');
  const box = await flameCanvas(page);
  const frames = [];
  let misses = 0;
  for (let y = box.y + 2; y < box.y + box.height && misses < 6; y += 8) {
    await page.mouse.move(box.x + 3, y);
    await settle(page);
    const t = await tooltip(page);
    if (!t) {
      if (frames.length > 0) misses += 1;
      continue;
    }
    misses = 0;
    if (frames.length === 0 || frames[frames.length - 1].name !== t.name) frames.push(t);
  }
  await page.mouse.move(0, 0);
  return frames;
}

// Every row of the Sandwich table; the list draws only the rows in sight, so it is scrolled
// through from top to bottom.
async function sandwichRows(page) {
  await showView(page, '3', 'Sandwich');
  await page.waitForSelector('th:has-text("Symbol Name")');
  await settle(page);
  const rows = new Map();
  for (let step = 0; step < 1000; step++) {
    const seen = await page.evaluate(() => {
      const found = [];
      let scroller = null;
      // The header and the rows are two tables under one container; other tables on the page
      // (the list of a file's profiles) are not part of the view.
      const heading = [...document.querySelectorAll('th')].find((th) => th.textContent.includes('Symbol Name'));
      let view = heading.closest('table').parentElement;
      while (view && view.querySelectorAll('table').length < 2) view = view.parentElement;
      for (const tr of view.querySelectorAll('tr')) {
        const cells = tr.querySelectorAll('td');
        if (cells.length !== 3) continue;
        found.push({ total: cells[0].textContent.trim(), self: cells[1].textContent.trim(), name: cells[2].textContent.trim() });
        if (!scroller) {
          for (let e = tr.parentElement; e; e = e.parentElement) {
            if (e.scrollHeight > e.clientHeight + 1 && getComputedStyle(e).overflowY !== 'visible') {
              scroller = e;
              break;
            }
          }
        }
      }
      let atEnd = true;
      if (scroller) {
        atEnd = scroller.scrollTop + scroller.clientHeight >= scroller.scrollHeight - 1;
        scroller.scrollTop += Math.max(1, scroller.clientHeight - 40);
      }
      return { found, atEnd };
    });
    for (const row of seen.found) rows.set(row.name, row);
    if (seen.atEnd) break;
    await settle(page);
  }
  return [...rows.values()];
}

async function view(browser, file) {
  const report = { file, warnings: [], errors: [], dialogs: [], blocked: [], tracks: [] };
  const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
  context.setDefaultTimeout(timeout);
  // Nothing may leave the machine: speedscope and the profile both come from the local server.
  await context.route('**/*', (route) => {
    const url = route.request().url();
    if (url.startsWith(base)) return route.continue();
    report.blocked.push(url);
    return route.abort();
  });
  const page = await context.newPage();
  page.on('console', (m) => {
    if (rendererNoise.test(m.text())) return;
    if (m.type() === 'warning') report.warnings.push(m.text());
    if (m.type() === 'error') report.errors.push(m.text());
  });
  page.on('pageerror', (e) => report.errors.push(String(e)));
  page.on('dialog', async (d) => {
    report.dialogs.push(d.message());
    await d.dismiss();
  });

  const title = `ombrix ${file}`;
  const url = `${base}index.html#profileURL=${encodeURIComponent(base + file)}&title=${encodeURIComponent(title)}`;
  await page.goto(url, { waitUntil: 'load' });
  // The view-mode tabs and the title appear once the import has finished.
  await page.waitForFunction(
    ([t]) => document.body.innerText.includes('Sandwich') && document.body.innerText.includes(t),
    [title],
  );
  const header = await page.evaluate(() => document.body.innerText);
  const count = /\((\d+)\/(\d+)\)/.exec(header);
  report.profileCount = count ? Number(count[2]) : 1;

  report.stack = await heaviestStack(page);
  fs.mkdirSync(out, { recursive: true });
  await page.screenshot({ path: path.join(out, `speedscope-${path.basename(file)}.png`) });
  for (let i = 0; i < Math.min(tracks, report.profileCount); i++) {
    if (i > 0) {
      await page.keyboard.press('n');
      await settle(page);
    }
    report.tracks.push(await sandwichRows(page));
  }
  await context.close();
  return report;
}

async function main() {
  // launch() gives the browser a throw-away profile of its own.
  const browser = await chromium.launch({ executablePath, headless: true, args: chromiumArgs, timeout });
  const reports = {};
  try {
    for (const file of files) reports[file] = await view(browser, file);
  } finally {
    await browser.close();
  }
  process.stdout.write(JSON.stringify(reports) + '\n');
}

main().catch((e) => {
  process.stderr.write(`${e.stack || e}\n`);
  process.exit(1);
});
