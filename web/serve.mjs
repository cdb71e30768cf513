// SPDX-License-Identifier: MIT
// A small static file server for the page, on the loopback interface only.
//
//   node web/serve.mjs [DIR] [--port N]
//
// Serves DIR (default: the folder of this script's build output, build/web) at
// http://127.0.0.1:PORT/ and prints that address on its first line. Port 0 (the default) takes a
// free port. Only GET and HEAD; only regular files inside DIR; nothing is ever written. Every
// answer carries the page's content policy as a header (Policies): another server of the page
// should send the same, see docs/web.md.
import { createServer } from 'node:http';
import { createReadStream, promises as fs } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const Types = {
    '.html': 'text/html; charset=utf-8',
    '.js': 'text/javascript; charset=utf-8',
    '.mjs': 'text/javascript; charset=utf-8',
    '.css': 'text/css; charset=utf-8',
    '.wasm': 'application/wasm',
    '.json': 'application/json',
    '.webmanifest': 'application/manifest+json',
    '.svg': 'image/svg+xml',
    '.png': 'image/png',
};

// The content policies. The page may load its own files only, connect to nothing but its own
// origin, submit no form and be framed by no one. Its worker gets a policy of its own (a worker
// follows the policy sent with its script, not the page's): its own scripts and the WebAssembly
// module, nothing else; and so does the service worker.
const Common = "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
export const Policies = {
    page: `default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; connect-src 'self'; ` +
          `img-src 'self' blob: data:; style-src 'self'; object-src 'none'; ${Common}`,
    worker: `default-src 'none'; script-src 'self' 'wasm-unsafe-eval'; connect-src 'self'; ${Common}`,
    serviceWorker: `default-src 'none'; script-src 'self'; connect-src 'self'; ${Common}`,
};

// The headers every answer for `file` (a path under the served folder, or null) carries.
export function securityHeaders(file) {
    const name = file ? path.basename(file) : '';
    const policy = name === 'worker.js' ? Policies.worker
        : name === 'sw.js' ? Policies.serviceWorker : Policies.page;
    return {
        'Content-Security-Policy': policy,
        'X-Frame-Options': 'DENY',
        'X-Content-Type-Options': 'nosniff',
        'Referrer-Policy': 'no-referrer',
        'Cross-Origin-Opener-Policy': 'same-origin',
        'Cross-Origin-Resource-Policy': 'same-origin',
    };
}

// Starts serving `root` on 127.0.0.1:`port`; resolves to the running server and its address.
export async function serve(root, port = 0) {
    const base = await fs.realpath(root);
    const server = createServer(async (request, response) => {
        if (request.method !== 'GET' && request.method !== 'HEAD') {
            response.writeHead(405, { Allow: 'GET, HEAD', ...securityHeaders(null) }).end();
            return;
        }
        let relative;
        try {
            relative = decodeURIComponent(new URL(request.url, 'http://host').pathname);
        } catch {
            response.writeHead(400, securityHeaders(null)).end();
            return;
        }
        if (relative.endsWith('/')) relative += 'index.html';
        const wanted = path.resolve(base, '.' + relative);
        try {
            // The real path must stay inside the served folder: no "..", no symlink out of it.
            const real = await fs.realpath(wanted);
            if (real !== base && !real.startsWith(base + path.sep)) throw new Error('outside');
            const stat = await fs.stat(real);
            if (!stat.isFile()) throw new Error('not a file');
            response.writeHead(200, {
                'Content-Type': Types[path.extname(real)] ?? 'application/octet-stream',
                'Content-Length': stat.size,
                'Cache-Control': 'no-cache',
                ...securityHeaders(real),
            });
            if (request.method === 'HEAD') {
                response.end();
                return;
            }
            createReadStream(real).pipe(response);
        } catch {
            response.writeHead(404, { 'Content-Type': 'text/plain', ...securityHeaders(null) })
                .end('not found\n');
        }
    });
    await new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(port, '127.0.0.1', resolve);
    });
    const address = `http://127.0.0.1:${server.address().port}/`;
    return { server, address, close: () => new Promise((resolve) => server.close(resolve)) };
}

if (process.argv[1] && fileURLToPath(import.meta.url) === path.resolve(process.argv[1])) {
    const args = process.argv.slice(2);
    let root = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'build', 'web');
    let port = 0;
    for (let i = 0; i < args.length; ++i) {
        if (args[i] === '--port') {
            port = Number(args[++i]);
            if (!Number.isInteger(port) || port < 0 || port > 65535) {
                console.error('serve: --port takes a number from 0 to 65535');
                process.exit(1);
            }
        } else {
            root = args[i];
        }
    }
    try {
        const { address } = await serve(root, port);
        console.log(address);
        console.error(`serving ${root} on the loopback interface only; Ctrl-C stops`);
    } catch (error) {
        console.error(`serve: ${root}: ${error.message}`);
        process.exit(1);
    }
}
