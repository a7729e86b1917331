// The fleet page in a real browser with a thousand boards: Debian's mosquitto of the test's own,
// tripline-fleet --http, and every board's retained status and reports published to the broker
// as receivers publish them (a tenth offline, a tenth silent for ten minutes, a tenth with a gap,
// some without a status). The page must show the counts of each class, 100 rows a page sorted by
// trouble first (no class ever follows a better one, across all ten pages), page forwards and
// back, sort by name, and take a board's new status within its refresh; it must stay fast: the
// first page drawn and a page turned are measured.
//   node fleet_test.js BIN_DIR WORK_DIR SCREENSHOT
const fs = require("fs");
const net = require("net");
const path = require("path");
const { Run, until, check, launch, scaled, sleep } = require("./harness");

const [binDir, work, screenshot] = process.argv.slice(2);
const BROKER_PORT = 18831, PAGE_PORT = 8791;  // not the defaults, so a run by hand is not met
const URL = `http://127.0.0.1:${PAGE_PORT}/`;
const BOARDS = 1000;
const run = new Run(binDir, work, `fleet-${process.pid}`);
const name = (i) => "b" + String(i).padStart(4, "0");
// Which class each board is made to be in.
const kind = (i) => ["offline", "silent", "gaps"][i % 10] || "ok";

// MQTT 3.1.1, QoS 0: enough to publish what receivers publish, with no client library.
function mqttPublisher(port) {
  const str = (s) => { const b = Buffer.from(s); return Buffer.concat([Buffer.from([b.length >> 8, b.length & 255]), b]); };
  const packet = (type, body) => {
    const len = [];
    let n = body.length;
    do { let d = n % 128; n = Math.floor(n / 128); if (n > 0) d |= 128; len.push(d); } while (n > 0);
    return Buffer.concat([Buffer.from([type, ...len]), body]);
  };
  const socket = net.connect(port, "127.0.0.1");
  const connack = new Promise((resolve, reject) => {
    socket.once("data", (d) => (d[0] === 0x20 && d[3] === 0 ? resolve() : reject(new Error("CONNACK refused"))));
    socket.once("error", reject);
  });
  socket.write(packet(0x10, Buffer.concat([str("MQTT"), Buffer.from([4, 2, 0, 60]), str(`fleet-test-${process.pid}`)])));
  return {
    ready: connack,
    publish: (topic, payload, retain = false) => socket.write(packet(0x30 | (retain ? 1 : 0), Buffer.concat([str(topic), Buffer.from(payload)]))),
    // DISCONNECT after everything: the broker has taken all of it once it closes.
    end: () => new Promise((resolve) => { socket.once("close", resolve); socket.end(packet(0xe0, Buffer.alloc(0))); }),
  };
}
function report(board, seq, timeMs, count) {
  return JSON.stringify({ board, seq, time: new Date(timeMs).toISOString(), time_ms: timeMs, fps: 25, current: 1, count, total: seq * 3 });
}
async function api(query) {
  const r = await fetch(URL + "api/boards?" + query);
  return r.json();
}

async function main() {
  if (!fs.existsSync("/usr/sbin/mosquitto")) {
    console.log("skipped: no mosquitto (Debian's mosquitto package)");
    process.exit(77);
  }
  fs.writeFileSync(path.join(work, "mosquitto.conf"), `listener ${BROKER_PORT} 127.0.0.1\nallow_anonymous true\npersistence false\n` +
    `log_dest file ${path.join(work, "mosquitto.log")}\n` + (process.getuid() === 0 ? "user root\n" : ""));
  run.start("mosquitto", ["/usr/sbin/mosquitto", "-c", path.join(work, "mosquitto.conf")]);
  await until("the broker to listen", () => new Promise((resolve) => {
    const s = net.connect(BROKER_PORT, "127.0.0.1", () => { s.destroy(); resolve(true); });
    s.on("error", () => resolve(false));
  }), 10000);

  // The retained statuses first, as receivers that have long been up left them: the fleet gets
  // them when it subscribes. Every third board of the ok ones has none (an older receiver).
  const statuses = mqttPublisher(BROKER_PORT);
  await statuses.ready;
  let withStatus = 0;
  for (let i = 0; i < BOARDS; ++i) {
    if (kind(i) === "ok" && i % 3 === 0) continue;
    ++withStatus;
    statuses.publish(`tripline/${name(i)}/status`, kind(i) === "offline" ? "offline" : "online", true);
  }
  await statuses.end();

  run.start("fleet", ["tripline-fleet", "--mqtt", `mqtt://127.0.0.1:${BROKER_PORT}`, "--http", `127.0.0.1:${PAGE_PORT}`,
    "--state", path.join(work, "fleet-state.json"), "--client-id", "fleet-browser", "--quiet", "--silent-after", "60"]);
  await until("the fleet page to serve", () => api("limit=1").then((b) => b.boards_total === withStatus, () => false), 10000);

  // Reports only reach a subscribed fleet: one board's first report again until it is seen (the
  // same message as below, which the fleet then drops as a repeat).
  const reports = mqttPublisher(BROKER_PORT);
  await reports.ready;
  const now = Date.now();
  await until("the fleet to take a report", async () => {
    reports.publish(`tripline/${name(5)}/reports`, report(name(5), 1, now - 3000, 5 % 7));
    await sleep(50);
    return (await api("limit=500&sort=name")).boards.some((b) => b.name === name(5) && b.seq === 1);
  }, 10000);
  const published = Date.now();
  const sent = [];  // [time_ms, count] of every report that counts towards a day
  for (let i = 0; i < BOARDS; ++i) {
    const b = name(i), count = i % 7;
    if (kind(i) === "silent") {
      reports.publish(`tripline/${b}/reports`, report(b, 1, now - 600000, count));
      sent.push([now - 600000, count]);
    } else {
      reports.publish(`tripline/${b}/reports`, report(b, 1, now - 3000, count));
      // A gap: seqs 2 and 3 never come.
      reports.publish(`tripline/${b}/reports`, report(b, kind(i) === "gaps" ? 4 : 2, now - 2000, count));
      sent.push([now - 3000, count], [now - 2000, count]);
    }
  }
  await reports.end();
  const counts = await until("the fleet to take every report", async () => {
    const b = await api("limit=1");
    return b.counts.ok === 700 && b.counts.gaps === 100 && b.boards_total === BOARDS ? b.counts : null;
  }, 20000);
  console.log(`measure: ${BOARDS} boards' reports published and taken in ${Date.now() - published} ms`);
  check(counts.offline === 100 && counts.silent === 100, `the API counts every class (${JSON.stringify(counts)})`);
  // Today is the fleet's local day when asked: a report ten minutes old is yesterday's just after
  // midnight. The pages are read again should midnight fall while they are read.
  const dayOf = (ms) => new Date(ms).toDateString();
  let sum, today;
  do {
    today = dayOf(Date.now());
    sum = 0;
    for (let offset = 0; offset < BOARDS; offset += 500) sum += (await api(`offset=${offset}&limit=500`)).boards.reduce((a, b) => a + b.today, 0);
  } while (dayOf(Date.now()) !== today);
  const expectedToday = sent.filter(([t]) => dayOf(t) === today).reduce((a, [, count]) => a + count, 0);
  check(sum === expectedToday, `today's crossings add up over the fleet (${sum} of ${expectedToday})`);

  const browser = await launch(work);
  const errors = [];
  try {
    const page = await browser.newPage();
    page.setDefaultTimeout(scaled(30000));
    await page.setViewport({ width: 1100, height: 640 });
    page.on("console", (m) => { if (m.type() === "error") errors.push(m.text()); });
    page.on("pageerror", (e) => errors.push(String(e)));
    const loaded = Date.now();
    await page.goto(URL);
    await page.waitForFunction(() => window.fleet.loads > 0);
    console.log(`measure: first page of ${BOARDS} boards drawn ${Date.now() - loaded} ms after the load began`);
    const shown = () => page.evaluate(() => ({
      rows: [...document.querySelectorAll("#rows tr")].map((tr) => ({ trouble: tr.className, name: tr.cells[0].textContent, status: tr.cells[1].textContent, age: tr.cells[2].textContent })),
      info: document.getElementById("pageinfo").textContent,
      counts: Object.fromEntries(["offline", "silent", "gaps", "ok", "all"].map((k) => [k, document.getElementById("count-" + k).textContent])),
      prev: document.getElementById("prev").disabled, next: document.getElementById("next").disabled,
    }));
    let view = await shown();
    check(view.rows.length === 100, `one page holds 100 rows, not the fleet (${view.rows.length})`);
    check(view.counts.offline === "100 offline" && view.counts.silent === "100 silent" && view.counts.gaps === "100 with gaps" &&
      view.counts.ok === "700 fine" && view.counts.all === "1000 boards", `the header counts each class (${JSON.stringify(view.counts)})`);
    check(view.rows.every((r) => r.trouble === "offline" && r.status === "offline"), "the first page is the offline boards");
    check(view.info === "1–100 of 1000 · page 1 of 10" && view.prev && !view.next, `the pager says where it is (${view.info})`);
    await page.screenshot({ path: screenshot });

    // Forwards through every page: classes never get better and then worse again.
    const order = ["offline", "silent", "gaps", "ok"];
    let last = 0, seen = new Set(view.rows.map((r) => r.name)), slowest = 0, slowestInPage = 0;
    for (let p = 2; p <= 10; ++p) {
      const t = Date.now();
      await page.click("#next");
      await page.waitForFunction((n) => document.getElementById("pageinfo").textContent.endsWith(`page ${n} of 10`), {}, p);
      slowest = Math.max(slowest, Date.now() - t);
      slowestInPage = Math.max(slowestInPage, await page.evaluate(() => window.fleet.loadMs));
      view = await shown();
      for (const r of view.rows) {
        const at = order.indexOf(r.trouble);
        if (at < last) throw new Error(`failed: ${r.name} (${r.trouble}) follows a board of worse trouble on page ${p}`);
        last = at;
        seen.add(r.name);
      }
    }
    console.log(`measure: slowest page turn ${slowest} ms from the click to drawn as puppeteer sees it, ` +
      `${slowestInPage.toFixed(1)} ms of fetch and drawing in the page`);
    check(seen.size === BOARDS, `ten pages show each of the ${BOARDS} boards once (${seen.size})`);
    check(view.info === "901–1000 of 1000 · page 10 of 10" && view.next && !view.prev, `the last page ends the fleet (${view.info})`);
    check(view.rows.every((r) => r.trouble === "ok" && /s ago$/.test(r.age)), "the last page is fine boards with fresh reports");
    const silentRow = (await api("offset=100&limit=1")).boards[0];
    check(silentRow.trouble === "silent" && silentRow.age_ms >= 600000, "a board silent for ten minutes is silent");

    // Sort by name: the first board first.
    await page.select("#sort", "name");
    await page.waitForFunction(() => document.querySelector("#rows tr").cells[0].textContent === "b0000");
    view = await shown();
    check(view.rows[0].name === "b0000" && view.rows[99].name === "b0099" && view.info.startsWith("1–100 "), "sorted by name from the first page");

    // Back to trouble first; a fine board that goes offline comes to the top on the next refresh.
    await page.select("#sort", "trouble");
    await page.waitForFunction(() => document.querySelector("#rows tr").className === "offline");
    const flip = mqttPublisher(BROKER_PORT);
    await flip.ready;
    flip.publish(`tripline/${name(9)}/status`, "offline", true);
    await flip.end();
    const went = Date.now();
    await page.waitForFunction((n) => [...document.querySelectorAll("#rows tr")].some((tr) => tr.cells[0].textContent === n && tr.className === "offline"),
      { timeout: scaled(10000) }, name(9));
    console.log(`measure: a board's new status shown ${Date.now() - went} ms after it was published`);
    check(true, "a board that goes offline is shown offline on the first page");
    view = await shown();
    check(view.counts.offline === "101 offline", `the counts follow (${view.counts.offline})`);
    check(errors.length === 0, `no errors in the page (${errors.join("; ")})`);
  } finally {
    await browser.close();
  }
}

main().then(() => { run.cleanUp(); }, (e) => {
  console.error(e.stack || String(e));
  run.tail(["fleet", "mosquitto"]);
  run.cleanUp();
  process.exit(1);
});
