// Measures the sidebar with 1,000 chats: time until the list is on screen and
// the longest main-thread task (PerformanceObserver "longtask", > 50 ms) while
// it renders and while it scrolls. The anchor renders the same chats from the
// same runtime with plain DOM calls in the same browser.

import { readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { gzipSync } from "node:zlib";
import { dist, launchChromium, runCleanups, serveSite, startRuntime } from "../support/web.mjs";

const kChats = 1000;
const kRuns = 3;

const runtimeBin = process.argv[2];

const anchorPage = `<!doctype html><html lang="zh-CN"><head><meta charset="utf-8">
<link rel="stylesheet" href="/anchor.css"></head><body><aside class="sidebar"><nav class="conversation-list"></nav></aside>
<script>
const list = document.querySelector(".conversation-list");
fetch(window.__VELMO_DEV_RUNTIME__ + "/v1/chats", { headers: { "Content-Type": "application/json" } })
  .then((response) => response.json())
  .then(({ chats }) => {
    const now = Date.now();
    const fragment = document.createDocumentFragment();
    for (const chat of chats) {
      const item = document.createElement("div");
      item.className = "conversation-item";
      const main = document.createElement("button");
      main.className = "conversation-main";
      const title = document.createElement("span");
      title.className = "conversation-title";
      title.textContent = chat.title || "新会话";
      const time = document.createElement("span");
      time.className = "conversation-time";
      time.textContent = Math.floor((now - Date.parse(chat.updated_at)) / 60000) + " 分钟";
      main.append(title, time);
      item.append(main);
      fragment.append(item);
    }
    list.append(fragment);
  });
</script></body></html>`;

function serveAnchor() {
  const css = readdirSync(join(dist, "assets")).find((name) => name.endsWith(".css"));
  return serveSite({
    "/anchor.html": ["text/html", anchorPage],
    "/anchor.css": ["text/css", readFileSync(join(dist, "assets", css))],
  });
}

// Writes the chats straight into chats.json before the runtime starts: going
// through the API would rewrite the whole file for each of 2,000 changes.
function writeChats(home) {
  const topics = ["季度报告整理", "旅行计划", "Python 脚本调试", "读书笔记：三体", "周会纪要", "合同条款问答", "论文摘要改写"];
  const chats = {};
  const now = Date.now();
  for (let i = 0; i < kChats; i++) {
    const id = (i + 1).toString(16).padStart(24, "0");
    const time = new Date(now - i * 37 * 60_000).toISOString();
    const title = `${topics[i % topics.length]} ${i + 1}`;
    chats[id] = { id, title, model: "qwen3-1.7b-q4", created_at: time, updated_at: time, messages: [] };
  }
  writeFileSync(join(home, "chats.json"), JSON.stringify(chats, null, 2), { mode: 0o600 });
}

// Runs in the page before anything else: records long tasks from the start.
function observeLongTasks() {
  window.__longTasks = [];
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) window.__longTasks.push({ start: entry.startTime, duration: entry.duration });
  }).observe({ type: "longtask", buffered: true });
}

async function measure(context, pageUrl, runtimeUrl) {
  const page = await context.newPage();
  await page.addInitScript(observeLongTasks);
  await page.addInitScript((url) => (window.__VELMO_DEV_RUNTIME__ = url), runtimeUrl);
  await page.goto(pageUrl);
  // On screen: items drawn and the list as tall as all its chats (the
  // interface draws only the items in view, the anchor draws every one).
  await page.waitForFunction(
    (count) => {
      const list = document.querySelector(".conversation-list");
      return list && list.querySelector(".conversation-item") && list.scrollHeight >= count * 50;
    },
    kChats,
    { polling: "raf", timeout: 30_000 },
  );
  const ready = await page.evaluate(() => performance.now());
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  // Tasks before the chat list arrived are the page starting up (script
  // evaluation); the ones after it are drawing the list.
  const arrived = await page.evaluate(
    () => performance.getEntriesByType("resource").find((entry) => entry.name.endsWith("/v1/chats"))?.responseEnd ?? 0,
  );
  const startTasks = await page.evaluate(() => window.__longTasks.splice(0));
  const bootTasks = startTasks.filter((task) => task.start + task.duration <= arrived).map((task) => task.duration);
  const renderTasks = startTasks.filter((task) => task.start + task.duration > arrived).map((task) => task.duration);

  // Scroll the list from top to bottom and back in wheel-sized steps, one per frame.
  await page.evaluate(async () => {
    const list = document.querySelector(".conversation-list");
    const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
    for (const direction of [1, -1]) {
      while (direction > 0 ? list.scrollTop + list.clientHeight < list.scrollHeight - 1 : list.scrollTop > 0) {
        list.scrollTop += direction * 400;
        await frame();
      }
      if (direction > 0 && !list.textContent.includes(" 1000")) throw new Error("the last chat was not drawn at the bottom");
    }
    await new Promise((resolve) => setTimeout(resolve, 200));
  });
  const scrollTasks = (await page.evaluate(() => window.__longTasks.splice(0))).map((task) => task.duration);
  await page.close();
  // A loop, not Math.max(...tasks): a long trace has more tasks than a call takes arguments.
  const longest = (tasks) => tasks.reduce((most, task) => Math.max(most, task), 0);
  return {
    ready,
    bootLongest: longest(bootTasks),
    renderLongest: longest(renderTasks),
    scrollLongest: longest(scrollTasks),
    over50: renderTasks.length + scrollTasks.length,
  };
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const ms = (value) => `${value.toFixed(1)} ms`;

function jsGzipBytes() {
  const assets = join(dist, "assets");
  return readdirSync(assets)
    .filter((name) => name.endsWith(".js"))
    .reduce((sum, name) => sum + gzipSync(readFileSync(join(assets, name)), { level: 9 }).length, 0);
}

try {
  const origin = await serveAnchor();
  const runtimeUrl = await startRuntime(runtimeBin, origin, { prepare: writeChats });
  const listed = (await (await fetch(`${runtimeUrl}/v1/chats`)).json()).chats.length;
  if (listed !== kChats) throw new Error(`the runtime lists ${listed} chats, expected ${kChats}`);
  const context = await launchChromium();

  const results = { velmo: [], anchor: [] };
  for (let run = 0; run < kRuns; run++) {
    results.velmo.push(await measure(context, `${origin}/#/`, runtimeUrl));
    results.anchor.push(await measure(context, `${origin}/anchor.html`, runtimeUrl));
  }
  const summary = (name) => {
    const runs = results[name];
    return {
      ready: median(runs.map((r) => r.ready)),
      boot: Math.max(...runs.map((r) => r.bootLongest)),
      render: Math.max(...runs.map((r) => r.renderLongest)),
      scroll: Math.max(...runs.map((r) => r.scrollLongest)),
      over50: runs.reduce((sum, r) => sum + r.over50, 0),
    };
  };
  const velmo = summary("velmo");
  const anchor = summary("anchor");
  console.log(`sidebar with ${kChats} chats, ${kRuns} runs each (long task = main-thread task over 50 ms)`);
  for (const [name, s] of [["velmo", velmo], ["anchor (plain DOM)", anchor]]) {
    console.log(`  ${name.padEnd(20)} list on screen ${ms(s.ready)} (median); longest task: page start-up ${ms(s.boot)}, drawing the list ${ms(s.render)}, scrolling ${ms(s.scroll)}; list and scroll tasks over 50 ms: ${s.over50}`);
  }
  console.log(`  ratio velmo/anchor (time until the list is on screen): ${(velmo.ready / anchor.ready).toFixed(2)}`);
  console.log(`  goal (no task over 50 ms while the list renders and scrolls): ${velmo.over50 === 0 ? "met" : "NOT met"}`);
  const gzip = jsGzipBytes();
  console.log(`  JavaScript shipped: ${(gzip / 1024).toFixed(1)} KB gzip (goal at most 250 KB: ${gzip <= 250 * 1024 ? "met" : "NOT met"})`);
} finally {
  await runCleanups();
}
