// Drives the web build in Debian's headless Chromium and records, for demo_test.cpp to judge: looks at the canvas
// (OUT/look-N.png), the page's sound (OUT/sound.wav to the end, after.wav the half second after), what it
// printed (stdout.txt), and OUT/log: "what value" lines, with moments taken before and after each act.
// usage: node web.js SITE OUT play|held|mute|life (autoplay allowed; the browser's own policy; no Web Audio; the
// policy on a phone on a slow line, its graphics lost and restored: OUT/loading.txt and said.txt, "SECONDS WHAT
// TEXT" lines for the page's line over the canvas, the note under it and the title as they changed)
"use strict";
const [fs, http, path, puppeteer, { execFileSync }] = ["fs", "http", "path", "puppeteer-core", "child_process"].map(require);
const [site, out, run] = process.argv.slice(2);
const now = () => performance.now() / 1000, nap = (s) => new Promise((r) => setTimeout(r, s * 1000));
const log = (what, v) => fs.appendFileSync(out + "/log", `${what} ${v}\n`);
const types = { ".html": "text/html", ".js": "text/javascript", ".wasm": "application/wasm" };
const server = http.createServer((q, r) => fs.readFile(path.join(site, path.normalize(q.url)), (e, b) =>
    r.writeHead(e ? 404 : 200, { "Content-Type": types[path.extname(q.url)] ?? "application/octet-stream" }).end(b)));

// In the page, before its own scripts: each frame's clear is timed, and what plays into the speakers is
// recorded too, by a script processor beside them.
function tap(mute) {
    [window.__frames, window.__rec] = [[], [[], []]];
    for (const gl of [WebGLRenderingContext.prototype, WebGL2RenderingContext.prototype]) {
        gl.clear = ((clear) => function (m) { __frames.push(performance.now() / 1000); return clear.call(this, m); })(gl.clear);
    }
    const connect = AudioNode.prototype.connect;
    AudioNode.prototype.connect = function (to, ...rest) {
        if (to instanceof AudioDestinationNode && !this.__rec) {
            const p = Object.assign(this.context.createScriptProcessor(4096, 2, 2), { __rec: true });
            p.onaudioprocess = (e) => __rec.forEach((c, i) => c.push(...e.inputBuffer.getChannelData(i)));
            window.__rate = this.context.sampleRate;
            connect.call(this, p);
            connect.call(p, to);
        }
        return connect.call(this, to, ...rest);
    };
    for (const name of mute ? ["AudioContext", "webkitAudioContext"] : []) delete window[name];
    window.__said = [];
    const said = () => ["#line", "#note", "title"].forEach((s, i) => { const t = document.querySelector(s)?.textContent ?? "";
        if (__said.findLast((l) => l[1] === s)?.[2] !== t) __said.push([performance.now() / 1000, s, t]); });
    new MutationObserver(said).observe(document, { subtree: true, childList: true, characterData: true });
}
const saved = async (peek, f) => fs.writeFileSync(`${out}/${f}`, (await peek("__said")).map((l) => l.join(" ").replace(/\n/g, " ") + "\n").join(""));

// A phone (390 x 844 CSS px, touch) on a 1.6 Mbit/s line opens the page, and leaves it loading after 2.5 s.
async function slowly(page, url, peek) {
    await page.setViewport({ width: 390, height: 844, isMobile: true, hasTouch: true });
    await page.emulateNetworkConditions({ download: 1.6e6 / 8, upload: 0.75e6 / 8, latency: 150 });
    await page.goto(url);
    await nap(2.5);
    await saved(peek, "loading.txt");
    await page.emulateNetworkConditions(null);
}

// On the phone: the canvas's width and height, the page's; then at a desk's width the graphics are lost and given
// back, and the canvas looked at again.
async function lose(page, peek) {
    for (const [what, e] of [["wide", "canvas.getBoundingClientRect().width"], ["high", "canvas.getBoundingClientRect().height"],
        ["page", "document.documentElement.scrollWidth"]]) log(what, await peek(e));
    await page.setViewport({ width: 1024, height: 768, isMobile: true, hasTouch: true }); // no reload
    log("desk", await peek("canvas.getBoundingClientRect().width"));
    log("lose", await peek("(window.__gl = canvas.getContext('webgl').getExtension('WEBGL_lose_context'), performance.now() / 1000)"));
    await peek("__gl.loseContext()");
    await nap(2.5);
    log("restore", now());
    await peek("__gl.restoreContext()");
    await nap(1.0);
    const clip = await peek("(({ x, y, width, height }) => ({ x, y, width, height }))(canvas.getBoundingClientRect())");
    for (let i = 0; i < 10; ++i, await nap(0.1)) {
        log("from", now());
        await page.screenshot({ clip, path: `${out}/look-${i}.png` });
        log("to", now());
    }
}

(async () => {
    await new Promise((r) => server.listen(0, "127.0.0.1", r));
    const browser = await puppeteer.launch({ executablePath: "/usr/bin/chromium", headless: true, userDataDir: out +
        "/profile", args: ["--no-sandbox", "--no-first-run", "--disable-background-networking", "--disable-sync",
        "--disable-component-update", "--disable-quic", "--use-angle=swiftshader", "--enable-unsafe-swiftshader",
        "--autoplay-policy=" + (run === "held" || run === "life" ? "document-user-activation-required" : "no-user-gesture-required")] });
    const page = await browser.newPage(), cdp = await page.createCDPSession();
    // Read without a user gesture, which would count as the person's first act and let the sound start.
    const peek = async (e) => (await cdp.send("Runtime.evaluate", { expression: e, returnByValue: true })).result.value;
    const until = async (e) => { for (const end = now() + 30; !(await peek(e)) && now() < end;) await nap(0.01); };
    const status = "document.getElementById('status').textContent", hint = "+!!document.getElementById('note').textContent";
    await page.evaluateOnNewDocument(tap, run === "mute");
    const url = `http://${server.address().address}:${server.address().port}/index.html`;
    if (run === "life") await slowly(page, url, peek);
    log("launched", now());
    await page.goto(url);
    await until(`__frames.length >= 3 || ${status}`); // the third frame comes after a tick: the timer runs
    log("lit", now());
    const clip = await peek("(({ x, y, width, height }) => ({ x, y, width, height }))(canvas.getBoundingClientRect())");
    for (let i = 0; run === "play" && i < 20; ++i, await nap(0.1)) {
        log("from", now());
        await page.screenshot({ clip, path: `${out}/look-${i}.png` });
        log("to", now());
    }
    if (run !== "mute") {
        log("hint", await peek(hint));
        await nap(1.0);
        log("heard", await peek("__rec[0].filter((v) => Math.abs(v) > 1e-4).length"));
        for (const k of ["Space", "KeyQ", "Enter", "KeyX", "F4", "ArrowLeft"]) await page.keyboard.press(k);
        for (const act of [() => page.keyboard.up("Escape"), () => page.mouse.click(300, 300), () => page.mouse.wheel()]) await act();
        await nap(run === "held" ? 2.0 : 0.5);
        log("hint", await peek(hint));
        if (run === "life") await lose(page, peek);
        log("asked", now());
        await page.keyboard.down("Escape");
    }
    await until(status);
    log("ended", now());
    const [n, drawn] = await peek("[__rec[0].length, __frames.length]");
    await nap(0.5);
    const [code, ...printed] = (await peek(status)).split("\n");
    [["status", code], ["drawn", (await peek("__frames.length")) - drawn]].forEach((v) => log(...v));
    (await peek("__frames")).forEach((t) => log("frame", t));
    if (run === "life") await saved(peek, "said.txt");
    fs.writeFileSync(out + "/stdout.txt", printed.map((l) => l + "\n").join(""));
    for (const [f, a, b] of run === "mute" ? [] : [["sound", 0, n], ["after", n, await peek("__rec[0].length")]]) {
        fs.writeFileSync(`${out}/${f}.f32`, Buffer.from(await peek(`(() => { const f = new Float32Array(${2 * (b - a)}),
            u = new Uint8Array(f.buffer); let s = ""; f.forEach((_, i) => { f[i] = __rec[i % 2][${a} + (i >> 1)]; });
            for (let i = 0; i < u.length; i += 32768) s += String.fromCharCode(...u.subarray(i, i + 32768));
            return btoa(s); })()`), "base64"));
        execFileSync("ffmpeg", ["-v", "error", "-f", "f32le", "-ar", `${await peek("__rate")}`, "-ac", "2", "-i",
            `${out}/${f}.f32`, `${out}/${f}.wav`]);
    }
    await browser.close();
    server.close();
})().catch((e) => { console.error(e); process.exit(1); });
