// SPDX-License-Identifier: MIT
// The README's picture of the page: a fixture installer opened and checked.
//
//   tests/web/run.sh BUILD_DIR tests/web/screenshot.mjs OUT.png [FIXTURE]
import path from 'node:path';

import { fixturesDir, loadFile, openPage, start } from './browser.mjs';

const [out, fixture = 'installer-compressed.exe'] = process.argv.slice(2);
const env = await start();
try {
    const context = await env.browser.newContext({ viewport: { width: 1000, height: 800 },
                                                   colorScheme: 'light' });
    const page = await openPage(context, env.server.address);
    await loadFile(page, path.join(fixturesDir, fixture));
    await page.screenshot({ path: out, fullPage: true });
    console.log(`${out}: ${fixture}`);
} finally {
    await env.stop();
}
