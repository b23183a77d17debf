// The page side of the window test: drives the bound object and the runtime services of the
// real shell and reports every check through the bound operation Report.
const shellGlobal = window.tamberlow;
const App = shellGlobal && shellGlobal.App;
const runtime = shellGlobal && shellGlobal.runtime;
const checks = [];

function check(name, ok, detail) {
  checks.push({ name, ok: Boolean(ok), detail: detail === undefined ? '' : String(detail) });
  const li = document.createElement('li');
  li.className = ok ? 'ok' : 'bad';
  li.textContent = name + (ok ? '' : ' — ' + detail);
  document.getElementById('checks').appendChild(li);
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

async function report(phase) {
  document.getElementById('phase').textContent = 'Phase: ' + phase;
  await App.Report({ phase, checks: checks.splice(0) });
}

function showScheme() {
  const dark = window.matchMedia('(prefers-color-scheme: dark)').matches;
  document.getElementById('scheme').textContent = dark ? 'dark' : 'light';
  return dark;
}

async function expectRejects(name, promise, text) {
  try {
    await promise;
    check(name, false, 'resolved');
  } catch (err) {
    check(name, err instanceof Error && err.message === text, err && err.message);
  }
}

async function phaseCalls(revisionPath) {
  check('bound object defined', App && runtime, typeof App);
  check('missing operation is absent', App && App.NotThere === undefined, typeof (App && App.NotThere));

  const echoed = await App.Echo({ a: 1, nested: [true, null] }, 'x', 2.5);
  check('call resolves with its JSON result',
    JSON.stringify(echoed) === JSON.stringify([{ a: 1, nested: [true, null] }, 'x', 2.5]),
    JSON.stringify(echoed));
  check('call with no arguments', JSON.stringify(await App.Echo()) === '[]', '');
  await expectRejects('call rejects with the exact error text', App.Fail(),
    'scripted failure: the exact text');

  const order = [];
  const slow = App.Slow().then(() => order.push('slow'));
  const quick = App.Echo('quick').then(() => order.push('quick'));
  await Promise.all([slow, quick]);
  check('a call does not wait behind a long one', order.join(',') === 'quick,slow', order.join(','));

  // Events: in order, payloads intact, no-payload events called without arguments.
  const seen = [];
  let dropped = 0;
  let bareArgs = -1;
  const off = runtime.eventsOn('test:seq', (p) => seen.push(p.n));
  const offOther = runtime.eventsOn('test:seq', () => dropped++);
  offOther();
  let tricky = null;
  runtime.eventsOn('test:tricky', (p) => { tricky = p; });
  const done = new Promise((resolve) => {
    runtime.eventsOn('test:done', function () { bareArgs = arguments.length; resolve(); });
  });
  await App.EmitSequence(50);
  await done;
  off();
  const expected = Array.from({ length: 50 }, (_, i) => i);
  check('events reach a subscriber in order', JSON.stringify(seen) === JSON.stringify(expected), seen.join(','));
  check('an ended subscription gets nothing', dropped === 0, dropped);
  check('an event without payload has no argument', bareArgs === 0, bareArgs);
  check('payload text arrives intact',
    tricky && tricky.s === '</script>\u2028"\'\\`${x}\n' + '\u00e9\u{1F600}', JSON.stringify(tricky));

  // Headers of every response and the revision path.
  const headerNames = ['Cache-Control', 'Pragma', 'Expires'];
  const want = { 'Cache-Control': 'no-store, max-age=0', Pragma: 'no-cache', Expires: '0' };
  const root = await fetch('/');
  const rootText = await root.text();
  const missing = await fetch('/does-not-exist.js');
  const script = await fetch('/test.js');
  for (const [label, r] of [['index', root], ['missing file', missing], ['script', script]]) {
    const got = headerNames.map((h) => r.headers.get(h));
    check('no-cache headers on ' + label,
      headerNames.every((h) => r.headers.get(h) === want[h]), JSON.stringify(got));
  }
  check('missing file is 404', missing.status === 404, missing.status);
  check('index has its content type', (root.headers.get('Content-Type') || '').startsWith('text/html'),
    root.headers.get('Content-Type'));
  check('404 has a content type', (missing.headers.get('Content-Type') || '').startsWith('text/plain'),
    missing.headers.get('Content-Type'));
  check('script has its content type',
    (script.headers.get('Content-Type') || '').startsWith('text/javascript'), script.headers.get('Content-Type'));
  const csp = root.headers.get('Content-Security-Policy') || '';
  check('index carries the policy', csp.includes("frame-src 'none'") && csp.includes("script-src 'self'"), csp);
  const rev = await fetch(revisionPath);
  check('revision path serves the index page', rev.status === 200 && (await rev.text()) === rootText, rev.status);
  const below = await fetch(revisionPath + 'index.html');
  check('a path below the revision path is not the index', below.status === 404, below.status);
  const other = await fetch('/__frontend/0000000000000000/');
  check('another revision is not the index', other.status === 404, other.status);
  check('the page sits on the revision path', location.pathname === revisionPath, location.pathname);

  // Frames are refused by the policy.
  const frame = document.createElement('iframe');
  frame.src = '/';
  document.body.appendChild(frame);
  await sleep(300);
  let frameLoaded = false;
  try {
    frameLoaded = Boolean(frame.contentWindow && frame.contentWindow.tamberlow);
  } catch (e) {
    frameLoaded = false;
  }
  check('a subframe gets no bound object', !frameLoaded, frameLoaded);
  frame.remove();

  await expectRejects('open URL refuses http', runtime.openURL('http://example.invalid/'),
    'only https links can be opened in the browser');
  const popup = window.open('https://example.invalid/', '_blank');
  check('no new window', !popup, String(popup));

  check('dark preference reaches the page', showScheme(), 'light');
  await report('calls');
}

async function phaseReload(before) {
  let count = await App.DomReadyCount();
  for (let i = 0; i < 50 && count <= before; i++) {
    await sleep(100);
    count = await App.DomReadyCount();
  }
  check('a reload runs domReady again', count > before, before + ' -> ' + count);

  const here = location.href;
  location.href = 'https://example.invalid/elsewhere';
  await sleep(1500);
  check('a navigation to an outside URL is refused', location.href === here, location.href);
  const link = document.createElement('a');
  link.href = 'https://example.invalid/link';
  link.target = '_blank';
  link.textContent = 'outside';
  document.body.appendChild(link);
  link.click();
  await sleep(500);
  check('a link to an outside URL is refused', location.href === here, location.href);
  link.remove();
  check('still bound after the refusals', typeof App.Echo === 'function', typeof App.Echo);

  const menu = new Promise((resolve) => {
    runtime.eventsOn('tamberlow:check-for-updates:v1', function () { resolve(arguments.length); });
  });
  const schemeChanged = new Promise((resolve) => {
    window.matchMedia('(prefers-color-scheme: dark)').addEventListener('change', () => resolve(showScheme()));
  });
  await report('reloaded');
  const argc = await menu;
  check('the menu item sends its event without a payload', argc === 0, argc);
  const darkAfter = await Promise.race([schemeChanged, sleep(5000).then(() => 'timeout')]);
  check('the page follows a change of the colour scheme', darkAfter === false, darkAfter);
  runtime.eventsOn('test:quit', () => runtime.quit());
  await report('menu');
}

async function main() {
  if (!App) return;
  const revisionPath = await App.RevisionPath();
  if (location.pathname !== revisionPath) return;  // the shell moves the page there
  const phase = sessionStorage.getItem('phase') || 'calls';
  try {
    if (phase === 'calls') {
      await phaseCalls(revisionPath);
      sessionStorage.setItem('phase', 'reload');
      sessionStorage.setItem('domReadyBefore', String(await App.DomReadyCount()));
      location.reload();
    } else if (phase === 'reload') {
      sessionStorage.setItem('phase', 'done');
      await phaseReload(Number(sessionStorage.getItem('domReadyBefore')));
    }
  } catch (err) {
    check('page script ran without an exception', false, err && (err.stack || err.message || err));
    await report('error');
  }
}

main();
