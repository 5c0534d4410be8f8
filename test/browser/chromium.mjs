// The browser settings the page tests share: Debian's Chromium, headless, kept off the
// network and out of the user's profile.
//   CHROMIUM   browser executable (default /usr/bin/chromium)
export const executablePath = process.env.CHROMIUM || '/usr/bin/chromium';
export const timeout = 60_000;
export const chromiumArgs = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--no-first-run',
  '--disable-sync',
  '--disable-quic',
];
