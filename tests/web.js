// Drives the web build in a browser and records, for demo_test.cpp to judge: looks at the canvas (OUT/look-N.png),
// the sound (OUT/quiet.wav before the first key, sound.wav to the end, after.wav the half second after), what it
// printed (stdout.txt), and OUT/log: "what value" lines, with moments taken before and after each act.
// usage: node web.js chromium|firefox|webkit SITE OUT play|held|deaf|mute|life (autoplay allowed; the browser's
// own rule; the same, with no sound server; no Web Audio; in Chromium, its own rule on a phone on a slow line, the
// graphics lost and restored: OUT/loading.txt and said.txt, "SECONDS WHAT TEXT" lines for the page's line over the
// canvas, the note under it and the title as they changed). Firefox and WebKit need DISPLAY. With PULSE_SERVER the
// sound is recorded from that server's sink, else inside the page.
"use strict";
const [fs, http, path, puppeteer, { execFileSync, spawn }] = ["fs", "http", "path", "puppeteer-core", "child_process"].map(require);
const [engine, site, out, run] = process.argv.slice(2);
const now = () => performance.now() / 1000, nap = (s) => new Promise((r) => setTimeout(r, s * 1000));
const log = (what, v) => fs.appendFileSync(out + "/log", `${what} ${v}\n`);
const loopback = "127.0.0.1", sink = process.env.PULSE_SERVER, allow = run === "play";
const types = { ".html": "text/html", ".js": "text/javascript", ".wasm": "application/wasm" };
// The page as the zip has it, with the tap first in its head.
const server = http.createServer((q, r) => fs.readFile(path.join(site, path.normalize(q.url)), (e, b) =>
    r.writeHead(e ? 404 : 200, { "Content-Type": types[path.extname(q.url)] ?? "application/octet-stream" }).end(
        q.url.endsWith(".html") && b ? String(b).replace("<head>", `<head><script>(${tap})(${run === "mute"}, ${!sink})</script>`) : b)));

// In the page, before its own scripts: each frame's clear is timed, and so is each wake of a clock of its own that
// ticks 60 times a second as the demo's timer does (woken for the next tick, it takes all that are due: a busy
// browser skips some of both); without a sound server, what plays into the speakers is recorded by a script
// processor beside them.
function tap(mute, record) {
    [window.__frames, window.__clock, window.__rec] = [[], [], [[], []]];
    for (const gl of [WebGLRenderingContext.prototype, WebGL2RenderingContext.prototype]) {
        gl.clear = ((clear) => function (m) { __frames.push(performance.now() / 1000); return clear.call(this, m); })(gl.clear);
    }
    (function wake(due) { const t = performance.now(); if (due <= t) { __clock.push(t / 1000); while (due <= t) due += 1000 / 60; }
        setTimeout(wake, due - t, due); })(performance.now() + 1000 / 60);
    const connect = AudioNode.prototype.connect;
    AudioNode.prototype.connect = function (to, ...rest) {
        if (record && to instanceof AudioDestinationNode && !this.__rec) {
            const p = Object.assign(this.context.createScriptProcessor(4096, 2, 2), { __rec: true });
            p.onaudioprocess = (e) => __rec.forEach((c, i) => c.push(...e.inputBuffer.getChannelData(i)));
            window.__rate = this.context.sampleRate;
            connect.call(this, p), connect.call(p, to);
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

// Each engine launches its browser and gives: go(url), peek(expression) read without a user gesture (which would
// count as the person's first act and let the sound start), key(name, "press"|"down"|"up"), click(x, y),
// wheel(), shot(path) of the canvas, close().
const puppet = (browser, page, peek) => ({ page, peek, go: (url) => page.goto(url), key: (k, how) => page.keyboard[how](k),
    click: (x, y) => page.mouse.click(x, y), wheel: () => page.mouse.wheel({ deltaY: 100 }), close: () => browser.close(),
    shot: async (file) => page.screenshot({ path: file, clip: await page.$eval("canvas", (c) =>
        (({ x, y, width, height }) => ({ x, y, width, height }))(c.getBoundingClientRect())) }) });
const engines = {
    async chromium() {
        const browser = await puppeteer.launch({ executablePath: "/usr/bin/chromium", headless: true, userDataDir: out +
            "/profile", args: ["--no-sandbox", "--no-first-run", "--disable-background-networking", "--disable-sync",
            "--disable-component-update", "--disable-quic", "--use-angle=swiftshader", "--enable-unsafe-swiftshader",
            "--autoplay-policy=" + (allow ? "no-user-gesture-required" : "document-user-activation-required")] });
        const page = await browser.newPage(), cdp = await page.createCDPSession();
        return puppet(browser, page, async (e) => (await cdp.send("Runtime.evaluate", { expression: e, returnByValue: true })).result.value);
    },
    // WebDriver BiDi; with a window (on DISPLAY), the only way Firefox draws WebGL.
    async firefox() {
        const browser = await puppeteer.launch({ browser: "firefox", executablePath: "/usr/bin/firefox-esr", headless: false,
            userDataDir: out + "/profile", extraPrefsFirefox: allow ? { "media.autoplay.default": 0 } : {} });
        const page = (await browser.pages())[0], realm = page.mainFrame().browsingContext.defaultRealm;
        return puppet(browser, page, async (e) => (await realm.evaluate(e, false, { userActivation: false }))?.result?.value);
    },
    // MiniBrowser through WebKitWebDriver, classic WebDriver over HTTP.
    async webkit() {
        const driver = spawn("WebKitWebDriver", ["--host=" + loopback, "--port=" + (server.address().port + 1)], { stdio: "ignore" });
        const wd = async (method, at, body) => { const r = await fetch(`http://${loopback}:${server.address().port + 1}${at}`,
            { method, body: JSON.stringify(body) }); return (await r.json()).value; };
        for (const end = now() + 10; !(await wd("GET", "/status").catch(() => null)) && now() < end;) await nap(0.1);
        const { sessionId } = await wd("POST", "/session", { capabilities: { alwaysMatch: { "webkitgtk:browserOptions": {
            binary: fs.readdirSync("/usr/lib").map((d) => `/usr/lib/${d}/webkit2gtk-4.1/MiniBrowser`).find(fs.existsSync),
            args: ["--automation", ...(allow ? ["--autoplay-policy=allow"] : [])] } } } });
        const s = (at, body) => wd(body ? "POST" : "GET", `/session/${sessionId}${at}`, body);
        const act = (type, ...actions) => s("/actions", { actions: [{ type, id: type, ...(type === "pointer" ?
            { parameters: { pointerType: "mouse" } } : {}), actions }] });
        const codes = { Escape: "\uE00C", Enter: "\uE007", ArrowLeft: "\uE012", F4: "\uE034" };
        return {
            go: (url) => s("/url", { url }), peek: (e) => s("/execute/sync", { script: `return ${e}`, args: [] }),
            key: (k, how) => act("key", ...(how === "up" ? [] : [{ type: "keyDown", value: codes[k] ?? k }]),
                ...(how === "down" ? [] : [{ type: "keyUp", value: codes[k] ?? k }])),
            click: (x, y) => act("pointer", { type: "pointerMove", x, y }, { type: "pointerDown", button: 0 }, { type: "pointerUp", button: 0 }),
            wheel: () => act("wheel", { type: "scroll", x: 300, y: 300, deltaX: 0, deltaY: 100 }),
            // The element's own screenshot shows a WebGL canvas black: the page's, cut to the canvas.
            shot: async (file) => { fs.writeFileSync(file + ".all.png", Buffer.from(await s("/screenshot"), "base64"));
                const { x, y, width, height } = await s("/execute/sync", { script: "return canvas.getBoundingClientRect()", args: [] });
                execFileSync("ffmpeg", ["-v", "error", "-i", file + ".all.png", "-vf", `crop=${width}:${height}:${x}:${y}`, file]); },
            close: async () => { await wd("DELETE", `/session/${sessionId}`); driver.kill(); },
        };
    },
};

(async () => {
    await new Promise((r) => server.listen(0, loopback, r));
    const b = await engines[engine](), peek = async (e) => (await b.peek(`JSON.stringify([${e}])`).catch(() => null)
        .then((j) => j && JSON.parse(j)))?.[0];
    const until = async (e) => { for (const end = now() + 30; !(await peek(e)) && now() < end;) await nap(0.01); };
    const status = "document.getElementById('status').textContent", note = "document.getElementById('note').textContent";
    // The line under the canvas: 0 none, 1 the sound's hold, 2 anything else (the page has no sound).
    const hint = async () => log("hint", ((t) => (t ? (t.includes("no sound") ? 2 : 1) : 0))(await peek(note)));
    const samples = {}, record = (name) => { // the sound from here to stop(): the server's sink's, or the page's
        if (sink) {
            const p = spawn("parec", ["-d", "@DEFAULT_MONITOR@", "--latency-msec=100", "--format=float32le", "--channels=2",
                "--rate=44100", "--raw"], { stdio: ["ignore", fs.openSync(`${out}/${name}.f32`, "w"), "ignore"] });
            return async () => { p.kill("SIGINT"); await new Promise((r) => p.exitCode !== null ? r() : p.on("exit", r)); };
        }
        const from = peek("__rec[0].length");
        return async () => { samples[name] = [await from, await peek("__rec[0].length")]; };
    };
    const url = `http://${loopback}:${server.address().port}/index.html`;
    if (run === "life") await slowly(b.page, url, peek);
    log("launched", now());
    await b.go(url);
    await until(`__frames.length >= 3 || ${status}`); // the third frame comes after a tick: the timer runs
    log("lit", now());
    for (let i = 0; run === "play" && i < 20; ++i, await nap(0.1)) {
        log("from", now());
        await b.shot(`${out}/look-${i}.png`);
        log("to", now());
    }
    // The sound after the looks: a screenshot can hold a busy browser's main thread, where the sound is made.
    let stop = run === "mute" ? () => {} : record(run === "play" ? "sound" : "quiet");
    if (run !== "mute") {
        await hint();
        await nap(1.0);
        if (run !== "play") await stop();
        log("keyed", now());
        for (const k of [" ", "q", "Enter", "x", "F4", "ArrowLeft"]) await b.key(k, "press");
        for (const act of [() => b.key("Escape", "up"), () => b.click(300, 300), () => b.wheel()]) await act();
        // Held, the sound is judged from when it has surely started (up to 1.9 s in Firefox).
        if (run === "life") await lose(b.page, peek); // the sound judged after it (a restore holds the page a moment)
        if (run !== "play") await nap(2.0), stop = record("sound");
        await nap(4.0);
        await hint();
        await stop();
        log("stopping", await peek("performance.now() / 1000")); // the page's clock, for its own records' span
        log("asked", now());
        await b.key("Escape", "down");
    }
    await until(status);
    log("ended", now());
    const drawn = await peek("__frames.length");
    stop = record("after");
    await nap(0.5);
    await stop();
    const [code, ...printed] = (await peek(status)).split("\n");
    [["status", code], ["drawn", (await peek("__frames.length")) - drawn]].forEach((v) => log(...v));
    (await peek("__frames")).forEach((t) => log("frame", t));
    if (run === "life") await saved(peek, "said.txt");
    (await peek("__clock")).forEach((t) => log("clock", t));
    fs.writeFileSync(out + "/stdout.txt", printed.map((l) => l + "\n").join(""));
    for (const [f, [a, bb]] of Object.entries(samples)) {
        fs.writeFileSync(`${out}/${f}.f32`, Buffer.from(await peek(`(() => { const f = new Float32Array(${2 * (bb - a)}),
            u = new Uint8Array(f.buffer); let s = ""; f.forEach((_, i) => { f[i] = __rec[i % 2][${a} + (i >> 1)]; });
            for (let i = 0; i < u.length; i += 32768) s += String.fromCharCode(...u.subarray(i, i + 32768));
            return btoa(s); })()`), "base64"));
    }
    // As 16-bit PCM WAVE: "RIFF", "WAVE", "fmt " (PCM, 2 channels, the rate, its bytes a second, 4 a frame, 16 bits).
    const rate = sink ? 44100 : await peek("__rate");
    for (const f of ["quiet", "sound", "after"].filter((f) => fs.existsSync(`${out}/${f}.f32`))) {
        const raw = fs.readFileSync(`${out}/${f}.f32`), v = new Float32Array(raw.buffer, raw.byteOffset, raw.length >> 2);
        if (f === "quiet" || (f === "sound" && run === "play")) log("heard", v.filter((x) => Math.abs(x) > 1e-4).length);
        const h = Buffer.alloc(44), pcm = Int16Array.from(v, (x) => Math.round(Math.max(-1, Math.min(1, x)) * 32767));
        h.write("RIFFxxxxWAVEfmt "), [[16, 16], [rate, 24], [rate * 4, 28], [2 * v.length, 40]].forEach(([x, at]) => h.writeUInt32LE(x, at));
        [[1, 20], [2, 22], [4, 32], [16, 34]].forEach(([x, at]) => h.writeUInt16LE(x, at)), h.write("data", 36), h.writeUInt32LE(36 + 2 * v.length, 4);
        fs.writeFileSync(`${out}/${f}.wav`, Buffer.concat([h, Buffer.from(pcm.buffer)]));
    }
    await b.close(), server.close();
})().catch((e) => { console.error(e); process.exit(1); });
