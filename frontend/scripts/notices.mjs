// Writes ThirdPartyNotices.txt: the npm packages bundled into the web UI (the production
// dependencies of package-lock.json, with their licence texts) and the system libraries the
// executable is built with.
//
//   node scripts/notices.mjs <output file>
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const out = process.argv[2];
if (!out) {
  console.error('usage: node scripts/notices.mjs <output file>');
  process.exit(2);
}

const SYSTEM_LIBRARIES = [
  ['GTK 3', 'libgtk-3-0', 'LGPL-2.1-or-later'],
  ['WebKitGTK 4.1', 'libwebkit2gtk-4.1-0', 'LGPL-2.1-or-later and BSD-2-Clause'],
  ['libsoup 3', 'libsoup-3.0-0', 'LGPL-2.0-or-later'],
  ['GLib', 'libglib2.0-0', 'LGPL-2.1-or-later'],
  ['SQLite', 'libsqlite3-0', 'public domain'],
  ['OpenSSL 3 libcrypto', 'libssl3', 'Apache-2.0'],
  ['{fmt}', 'libfmt9', 'MIT'],
  ['JSON for Modern C++ (nlohmann/json), built in', 'nlohmann-json3-dev', 'MIT'],
  ['valijson, built in', 'libvalijson-dev', 'BSD-2-Clause'],
];
// Header-only libraries are part of the executable: their notices are copied in full.
const COPY_IN_FULL = new Set(['nlohmann-json3-dev', 'libvalijson-dev', 'libfmt9']);

function licenseText(dir) {
  if (!existsSync(dir)) return '';
  const name = readdirSync(dir).find((f) => /^(licen[sc]e|copying|notice)(\.(md|txt))?$/i.test(f));
  return name ? readFileSync(join(dir, name), 'utf8').trim() : '';
}

const lock = JSON.parse(readFileSync(join(root, 'package-lock.json'), 'utf8'));
const bundled = Object.entries(lock.packages ?? {})
  .filter(([path, info]) => path.startsWith('node_modules/') && !info.dev && !info.optional)
  .map(([path, info]) => ({ path, name: path.slice(path.lastIndexOf('node_modules/') + 13), ...info }))
  .sort((a, b) => a.name.localeCompare(b.name));

const rule = '-'.repeat(78);
let text = 'Tamberlow third-party notices\n\n';
text += 'Tamberlow includes the following open-source software.\n\n';
text += `${rule}\nPackages bundled into the web UI\n${rule}\n\n`;
for (const pkg of bundled) {
  const dir = join(root, pkg.path);
  let license = pkg.license ?? '';
  try {
    license = license || JSON.parse(readFileSync(join(dir, 'package.json'), 'utf8')).license || '';
  } catch {
    // keep what the lock file says
  }
  text += `${pkg.name} ${pkg.version ?? ''}\nLicense: ${license || 'see the package'}\n\n`;
  const body = licenseText(dir);
  if (body) text += `${body}\n\n`;
  text += `${rule}\n\n`;
}
text += `${rule}\nSystem libraries\n${rule}\n\n`;
for (const [name, debianPackage, license] of SYSTEM_LIBRARIES) {
  const copyright = `/usr/share/doc/${debianPackage}/copyright`;
  text += `${name} (Debian package ${debianPackage})\nLicense: ${license}\n`;
  if (COPY_IN_FULL.has(debianPackage) && existsSync(copyright)) {
    text += `\n${readFileSync(copyright, 'utf8').trim()}\n\n`;
  } else {
    text += `Copyright and licence: ${copyright}\n\n`;
  }
}

mkdirSync(dirname(out), { recursive: true });
writeFileSync(out, text);
