// SPDX-License-Identifier: MIT
// A small static file server for the page, on the loopback interface only.
//
//   node web/serve.mjs [DIR] [--port N]
//
// Serves DIR (default: the folder of this script's build output, build/web) at
// http://127.0.0.1:PORT/ and prints that address on its first line. Port 0 (the default) takes a
// free port. Only GET and HEAD; only regular files inside DIR; nothing is ever written.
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

// Starts serving `root` on 127.0.0.1:`port`; resolves to the running server and its address.
export async function serve(root, port = 0) {
    const base = await fs.realpath(root);
    const server = createServer(async (request, response) => {
        if (request.method !== 'GET' && request.method !== 'HEAD') {
            response.writeHead(405, { Allow: 'GET, HEAD' }).end();
            return;
        }
        let relative;
        try {
            relative = decodeURIComponent(new URL(request.url, 'http://host').pathname);
        } catch {
            response.writeHead(400).end();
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
                'X-Content-Type-Options': 'nosniff',
            });
            if (request.method === 'HEAD') {
                response.end();
                return;
            }
            createReadStream(real).pipe(response);
        } catch {
            response.writeHead(404, { 'Content-Type': 'text/plain' }).end('not found\n');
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
